// The C start-up of mingw-w64 reads this variable before main: nonzero asks it
// to expand wildcards in the command line into the names of matching files,
// so "flipenc *.txt" gets the first matching name as its argument 1.
extern "C" {
int _dowildcard = -1;
}
