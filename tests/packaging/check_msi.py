#!/usr/bin/env python3
"""Checks the per-user Windows installer that cpack made beside the zip.

Usage: check_msi.py BUILD_DIR

BUILD_DIR holds flipenc-*-win64.msi, the zip of the same files and the
executable's icon (res/flipenc.ico). The package's tables are read with
msitools (its summary's times SOURCE_DATE_EPOCH's, when that is set); the
executable it holds must be the zip's, with its one icon and only the
allowed DLL imports. Then, under Wine in a fresh prefix of its own
(BUILD_DIR/msi-wineprefix), as the user and without elevation:

- an older version (made here by cmake/windows/msi.cmake from the zip's
  files with another README) installs, then this one replaces it: one entry
  in the installed programs, this version's files, byte for byte the zip's;
- the Send To shortcut's target is the installed flipenc.exe, and that
  target, run on a file in a console (tests/windows/pause_test.sh), writes
  the encoded copy and waits for a key;
- "Open with" for .enc is registered, and no default program for .enc;
- installing the same package again repairs a deleted and a damaged file;
- uninstalling removes every file, the shortcut and every registry value it
  made, keeps a file of the user's in the install folder, and leaves the
  registry and the prefix's files as they were before the first install, but
  for what Wine itself changes (ALLOWED_REGISTRY_CHANGES, ALLOWED_EMPTY_KEYS,
  ALLOWED_FILE_CHANGES).
"""

import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = os.environ.get("FLIPENC_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
OLDER_VERSION = "0.0.1"
PUBLISHER = "The flipenc authors"
PAYLOAD = ["flipenc.exe", "README.txt", "LICENSE.txt"]
UNINSTALL_KEYS = [
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall",
    r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall",
]
OPEN_WITH_VALUES = [
    # (key, value name or None for the key's default, what it must hold)
    (r"HKCU\Software\Classes\Applications\flipenc.exe\shell\open\command", None, '"{exe}" "%1"'),
    (r"HKCU\Software\Classes\flipenc.enc\shell\open\command", None, '"{exe}" "%1"'),
    (r"HKCU\Software\Classes\.enc\OpenWithProgids", "flipenc.enc", ""),
    (r"HKCU\Software\Classes\Applications\flipenc.exe\SupportedTypes", ".enc", ""),
]

# What Wine changes in a prefix by itself, install or not: registry keys (as
# regedit names them; a pattern covers the key and every key under it) whose
# contents may differ between the export before the first install and the
# one after the uninstall.
USER = r"HKEY_(CURRENT_USER|USERS\\S-[-0-9]+)"
ALLOWED_REGISTRY_CHANGES = [
    # Devices and the display, which Wine enumerates again for each session.
    r"HKEY_LOCAL_MACHINE\\Hardware",
    r"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\(Control\\(Video|Class|DeviceClasses)|Enum)",
    r"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Hardware Profiles\\Current",
    # The count of services started, which msiexec's service raises.
    r"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ServiceCurrent",
    # Wine's own session settings and font cache.
    USER + r"\\Software\\Wine\\(Temporary System Parameters|Fonts)",
]
# Keys that may appear only empty, without a value: the places where Windows
# Installer keeps its records of installed products, which Wine makes on the
# first install and keeps, emptied, after the uninstall.
ALLOWED_EMPTY_KEYS = [
    r"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\(UpgradeCodes|UserData)",
    USER + r"\\Software\\Microsoft\\Installer",
]
# Files and folders (relative to drive_c, with / separators) that may appear:
# Windows Installer's own folders, which Wine makes on the first install and
# keeps, empty, after the uninstall (Windows has both from the start).
ALLOWED_FILE_CHANGES = [
    r"windows/Installer",
    r"users/[^/]+/AppData/Roaming/Microsoft/Installer",
]


def fail(message):
    print(f"check_msi: FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def step(message):
    print(f"check_msi: {message}", flush=True)


def run(command, **options):
    return subprocess.run(command, check=True, **options)


def icon_images(data):
    """The images of an .ico file as (width, height, bit depth, bytes)."""
    _, kind, count = struct.unpack_from("<HHH", data)
    if kind != 1:
        fail("not an icon")
    images = []
    for i in range(count):
        width, height, _, _, _, depth, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((width, height, depth, data[offset : offset + size]))
    return images


def shortcut_fields(data):
    """The local target path, the icon location and the arguments of a shell
    link (.lnk)."""
    header_size, = struct.unpack_from("<I", data)
    if header_size != 0x4C:
        fail("the shortcut is not a shell link")
    flags, = struct.unpack_from("<I", data, 0x14)
    position = header_size
    if flags & 0x1:  # a list of item identifiers
        size, = struct.unpack_from("<H", data, position)
        position += 2 + size
    target = None
    if flags & 0x2:  # where the target lives
        size, _, info_flags, _, base_offset = struct.unpack_from("<IIIII", data, position)
        if info_flags & 0x1:
            base = data[position + base_offset :].split(b"\0", 1)[0].decode("cp1252")
            suffix_offset, = struct.unpack_from("<I", data, position + 24)
            suffix = data[position + suffix_offset :].split(b"\0", 1)[0].decode("cp1252")
            target = base + suffix
        position += size
    unicode = flags & 0x80
    strings = {}
    for bit, name in [(0x4, "name"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments"), (0x40, "icon")]:
        if flags & bit:
            count, = struct.unpack_from("<H", data, position)
            position += 2
            width = 2 if unicode else 1
            raw = data[position : position + count * width]
            strings[name] = raw.decode("utf-16-le" if unicode else "cp1252")
            position += count * width
    return target, strings.get("icon"), strings.get("arguments")


class Prefix:
    """A fresh Wine prefix and one Wine session that lasts the whole check, so
    that what Wine redoes when a session starts stays out of the comparison."""

    def __init__(self, path):
        self.path = path
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        # No menus, file types or icons on the host, no Mono or Gecko.
        self.environment = dict(
            os.environ,
            WINEPREFIX=path,
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d",
        )
        run([WINE, "wineboot", "-i"], env=self.environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run([WINESERVER, "-w"], env=self.environment)
        run([WINESERVER, "-p"], env=self.environment)
        self.wine(["cmd.exe", "/c", "exit"])
        self.drive_c = os.path.join(path, "drive_c")

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.environment, stderr=subprocess.DEVNULL)

    def wine(self, arguments, check=True):
        result = subprocess.run(
            [WINE] + arguments,
            env=self.environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            timeout=300,
        )
        if check and result.returncode != 0:
            fail(f"{' '.join(arguments)} ended with status {result.returncode}")
        return result

    def msiexec(self, *arguments):
        self.wine(["msiexec"] + list(arguments) + ["/qn"])

    def unix_path(self, windows_path):
        return self.wine(["winepath", "-u", windows_path]).stdout.decode().strip()

    def environment_variable(self, name):
        return self.wine(["cmd.exe", "/c", "echo", f"%{name}%"]).stdout.decode().strip()

    def reg_query(self, key, value=None):
        """The data of a value (the key's default when value is None), or None
        when the key or the value is missing."""
        result = self.wine(["reg", "query", key] + (["/v", value] if value else ["/ve"]), check=False)
        if result.returncode != 0:
            return None
        for line in result.stdout.decode(errors="replace").splitlines():
            fields = re.split(r" {4}", line.strip(), maxsplit=2)
            if len(fields) >= 2 and fields[1].startswith("REG_"):
                if "value not set" in line:
                    return None
                return fields[2] if len(fields) == 3 else ""
        return None

    def reg_subkeys(self, key):
        result = self.wine(["reg", "query", key], check=False)
        if result.returncode != 0:
            return []
        lines = result.stdout.decode(errors="replace").splitlines()
        return [line.strip() for line in lines if line.lower().startswith(key.lower() + "\\")]

    def registry(self):
        """Every key of the registry, as regedit exports it, with its values."""
        export = os.path.join(self.path, "export.reg")
        self.wine(["regedit", "/E", self.windows_path(export)])
        with open(export, encoding="utf-16") as f:
            text = f.read()
        os.remove(export)
        keys = {}
        current = None
        for line in text.splitlines():
            if line.startswith("[") and line.endswith("]"):
                current = keys.setdefault(line[1:-1], [])
            elif current is not None and line:
                current.append(line)
        return keys

    def windows_path(self, unix_path):
        return self.wine(["winepath", "-w", unix_path]).stdout.decode().strip()

    def files(self):
        listing = set()
        for folder, folders, files in os.walk(self.drive_c):
            for name in folders + files:
                listing.add(os.path.relpath(os.path.join(folder, name), self.drive_c))
        return listing


def uninstall_entries(prefix):
    """The installed programs named flipenc: {key: (version, publisher)}."""
    entries = {}
    for root in UNINSTALL_KEYS:
        for key in prefix.reg_subkeys(root):
            if prefix.reg_query(key, "DisplayName") == "flipenc":
                entries[key] = (prefix.reg_query(key, "DisplayVersion"), prefix.reg_query(key, "Publisher"))
    return entries


def check_tables(msi, version, work):
    tables = set(run(["msiinfo", "tables", msi], capture_output=True, text=True).stdout.split())
    for table in ["File", "Component", "Registry", "Shortcut", "Upgrade", "Property", "Icon", "RemoveFile"]:
        if table not in tables:
            fail(f"no {table} table")
    rows = {}
    for table in sorted(tables - {"_SummaryInformation", "_ForceCodepage"}):
        # msiinfo writes the streams of binary columns to its working folder.
        export = run(["msiinfo", "export", msi, table], capture_output=True, text=True, cwd=work).stdout
        lines = export.split("\r\n" if "\r\n" in export else "\n")
        if len(lines) < 3:
            fail(f"table {table} exports without its column definitions")
        rows[table] = [line.split("\t") for line in lines[3:] if line]
    properties = {row[0]: row[1] for row in rows["Property"]}
    for name, expected in [("ProductVersion", version), ("Manufacturer", PUBLISHER), ("ProductName", "flipenc"),
                           ("ARPPRODUCTICON", "flipenc.ico")]:
        if properties.get(name) != expected:
            fail(f"property {name} is {properties.get(name)!r}, not {expected!r}")
    if properties.get("ALLUSERS"):
        fail("ALLUSERS is set: the package would install for all users")
    # msiinfo prints the summary's times as ctime does, in local time.
    summary = run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                  env=dict(os.environ, TZ="UTC0")).stdout
    source = re.search(r"^Source: (\d+)", summary, re.M)
    if not source or not int(source.group(1)) & 8:
        fail("the summary does not mark the package as needing no elevation")
    # Built with SOURCE_DATE_EPOCH, the package holds that time and not the
    # time it was made, so that two builds are equal.
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    for name in ["Created", "Last saved"]:
        stamp = re.search(rf"^{name}: (.+)$", summary, re.M)
        if not stamp:
            fail(f"the summary has no {name} time")
        if epoch and stamp.group(1) != time.asctime(time.gmtime(int(epoch))):
            fail(f"the summary's {name} time is {stamp.group(1)}, not SOURCE_DATE_EPOCH's")
    # Windows Installer takes the same package again as a request to change
    # features, and does nothing with /qn, unless the package asks for a
    # reinstall then (Wine's reinstalls anyway, so only the tables show it).
    # REINSTALL must be set before costing, which decides what is installed.
    set_reinstall = [row[0] for row in rows["CustomAction"] if row[1:4] == ["51", "REINSTALL", "ALL"]]
    for sequence in ["InstallExecuteSequence", "InstallUISequence"]:
        scheduled = {row[0]: (row[1], int(row[2])) for row in rows[sequence]}
        costing = scheduled["CostInitialize"][1]
        if not any(action in scheduled and scheduled[action][0].startswith("Installed AND NOT REMOVE") and
                   scheduled[action][1] < costing for action in set_reinstall):
            fail(f"installing the same package again does not set REINSTALL=ALL before costing ({sequence})")
    if properties.get("REINSTALLMODE") != "amus":
        fail(f"REINSTALLMODE is {properties.get('REINSTALLMODE')!r}: a repair would skip files")
    # Everything in the user's own part of the registry, and never the
    # default value of .enc, which says which program opens .enc files.
    for row in rows["Registry"]:
        if row[1] != "1":
            fail(f"registry value outside HKEY_CURRENT_USER: {row}")
        if row[2].lower() == r"software\classes\.enc" and not row[3]:
            fail("the package sets the default program for .enc")
    return properties


def main():
    if len(sys.argv) != 2:
        fail("usage: check_msi.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    msis = glob.glob(os.path.join(build, "flipenc-*-win64.msi"))
    zips = glob.glob(os.path.join(build, "flipenc-*-win64.zip"))
    if len(msis) != 1 or len(zips) != 1:
        fail(f"expected one flipenc-*-win64.msi and one .zip in {build}, found {msis} and {zips}")
    msi = msis[0]
    version = re.match(r"flipenc-(.+)-win64\.msi$", os.path.basename(msi)).group(1)
    if os.path.basename(zips[0]) != f"flipenc-{version}-win64.zip":
        fail(f"{zips[0]} is not the zip of version {version}")
    icon = os.path.join(build, "res", "flipenc.ico")
    work = tempfile.mkdtemp()
    prefix = None
    try:
        zipped = os.path.join(work, "zip")
        with zipfile.ZipFile(zips[0]) as z:
            z.extractall(zipped)
        zipped = os.path.join(zipped, f"flipenc-{version}-win64")

        step("tables")
        check_tables(msi, version, work)
        with open(icon, "rb") as f:
            wanted_icon = f.read()
        stored_icon = run(["msiinfo", "extract", msi, "Icon.flipenc.ico"], capture_output=True, cwd=work).stdout
        if stored_icon != wanted_icon:
            fail("the icon for the installed programs is not flipenc.ico")

        step("the packed files")
        extracted = os.path.join(work, "extracted")
        run(["msiextract", "-C", extracted, msi], stdout=subprocess.DEVNULL)
        packed = os.path.join(extracted, "Programs", "flipenc")
        if sorted(os.listdir(packed)) != sorted(PAYLOAD):
            fail(f"the package holds {sorted(os.listdir(packed))}")
        same_as_zip(packed, zipped)
        exe = os.path.join(packed, "flipenc.exe")
        run(["sh", os.path.join(SOURCE, "tests/windows/resources_test.sh"), exe], stdout=subprocess.DEVNULL)
        run(["sh", os.path.join(SOURCE, "tests/windows/imports_test.sh"), "x86_64-w64-mingw32-objdump", exe],
            stdout=subprocess.DEVNULL)
        exe_icon = os.path.join(work, "exe.ico")
        run(["wrestool", "-x", "--type=14", "--name=ICON", "-o", exe_icon, exe])
        with open(exe_icon, "rb") as f:
            if icon_images(f.read()) != icon_images(wanted_icon):
                fail("the installed programs' icon is not the executable's")

        step("a fresh Wine prefix")
        prefix = Prefix(os.path.join(build, "msi-wineprefix"))
        registry_before = prefix.registry()
        files_before = prefix.files()

        step(f"an older version, {OLDER_VERSION}, then {version}")
        older_files = os.path.join(work, "older")
        shutil.copytree(zipped, older_files)
        with open(os.path.join(older_files, "README.txt"), "ab") as f:
            f.write(b"\nThe older version's README.\n")
        older = os.path.join(work, f"flipenc-{OLDER_VERSION}-win64.msi")
        run(["cmake", f"-DFLIPENC_MSI_FILES={older_files}", f"-DFLIPENC_MSI_VERSION={OLDER_VERSION}",
             f"-DFLIPENC_MSI_ICON={icon}", f"-DFLIPENC_MSI_OUTPUT={older}", "-P",
             os.path.join(SOURCE, "cmake/windows/msi.cmake")], stdout=subprocess.DEVNULL)
        prefix.msiexec("/i", older)
        entries = uninstall_entries(prefix)
        if list(entries.values()) != [(OLDER_VERSION, PUBLISHER)]:
            fail(f"after installing the older version the installed programs show {entries}")
        prefix.msiexec("/i", msi)
        entries = uninstall_entries(prefix)
        if list(entries.values()) != [(version, PUBLISHER)]:
            fail(f"after installing {version} over the older version the installed programs show {entries}")

        install_folder_windows = prefix.environment_variable("LOCALAPPDATA") + r"\Programs\flipenc"
        install_folder = prefix.unix_path(install_folder_windows)
        step(f"the files in {install_folder_windows}")
        if sorted(os.listdir(install_folder)) != sorted(PAYLOAD):
            fail(f"{install_folder_windows} holds {sorted(os.listdir(install_folder))}")
        same_as_zip(install_folder, zipped)
        installed_exe = install_folder_windows + r"\flipenc.exe"

        step("the Send To shortcut")
        send_to = prefix.unix_path(prefix.environment_variable("APPDATA") + r"\Microsoft\Windows\SendTo")
        shortcut = os.path.join(send_to, "flipenc.lnk")
        if not os.path.isfile(shortcut):
            fail(f"no flipenc.lnk in {send_to}: {os.listdir(send_to) if os.path.isdir(send_to) else 'no folder'}")
        with open(shortcut, "rb") as f:
            target, icon_location, arguments = shortcut_fields(f.read())
        if target is None or target.lower() != installed_exe.lower():
            fail(f"the shortcut's target is {target!r}, not {installed_exe!r}")
        if arguments:
            fail(f"the shortcut passes {arguments!r} before the file")
        # No icon of its own: the shell shows the target's.
        if icon_location and not icon_location.lower().startswith(installed_exe.lower()):
            fail(f"the shortcut's icon is {icon_location!r}")

        step("the shortcut's target on a file in a console")
        run(["bash", os.path.join(SOURCE, "tests/windows/pause_test.sh"), prefix.unix_path(target),
             os.path.join(SOURCE, "cmake/wine-run.sh"), prefix.path], env=prefix.environment)

        step("Open with, and no default program for .enc")
        for key, value, expected in OPEN_WITH_VALUES:
            found = prefix.reg_query(key, value)
            expected = expected.format(exe=installed_exe)
            if found is None or found.lower() != expected.lower():
                fail(f"{key} {value or '(default)'} holds {found!r}, not {expected!r}")
        for key in [r"HKCU\Software\Classes\.enc", r"HKLM\Software\Classes\.enc"]:
            default = prefix.reg_query(key)
            if default:
                fail(f"{key} names a default program: {default!r}")

        step("the same package again repairs")
        os.remove(os.path.join(install_folder, "README.txt"))
        with open(os.path.join(install_folder, "LICENSE.txt"), "wb") as f:
            f.write(b"damaged")
        prefix.msiexec("/i", msi)
        same_as_zip(install_folder, zipped)
        if list(uninstall_entries(prefix).values()) != [(version, PUBLISHER)]:
            fail("installing the same package again changed the installed programs")

        step("uninstall")
        # A file of the user's in the install folder, such as the encoded copy
        # of the README, stays, and so does the folder that holds it.
        users_file = os.path.join(install_folder, "README.enc")
        with open(users_file, "wb") as f:
            f.write(b"the user's")
        prefix.msiexec("/x", msi)
        if os.listdir(install_folder) != ["README.enc"]:
            fail(f"after the uninstall {install_folder_windows} holds {sorted(os.listdir(install_folder))}")
        with open(users_file, "rb") as f:
            if f.read() != b"the user's":
                fail("the uninstall changed the user's file")
        os.remove(users_file)
        os.rmdir(install_folder)
        os.rmdir(os.path.dirname(install_folder))
        if os.path.lexists(shortcut):
            fail("the Send To shortcut is left after the uninstall")
        if uninstall_entries(prefix):
            fail("the installed programs still show flipenc")
        for key, value, _ in OPEN_WITH_VALUES:
            if prefix.reg_query(key, value) is not None:
                fail(f"{key} {value or '(default)'} is left after the uninstall")

        step("the prefix as before the first install")
        compare_registry(registry_before, prefix.registry())
        compare_files(files_before, prefix.files())
    finally:
        if prefix:
            prefix.close()
        shutil.rmtree(work)
    # A prefix that failed stays for a look inside.
    shutil.rmtree(prefix.path)
    step(f"{os.path.basename(msi)} passed")


def same_as_zip(folder, zipped):
    for name in PAYLOAD:
        with open(os.path.join(folder, name), "rb") as a, open(os.path.join(zipped, name), "rb") as b:
            if a.read() != b.read():
                fail(f"{os.path.join(folder, name)} differs from the zip's {name}")


def covered(key, patterns):
    return any(re.match(pattern + r"(\\|$)", key) for pattern in patterns)


def compare_registry(before, after):
    changed = []
    for key in sorted(before.keys() | after.keys()):
        if before.get(key) == after.get(key) or covered(key, ALLOWED_REGISTRY_CHANGES):
            continue
        if key not in before and not after[key] and covered(key, ALLOWED_EMPTY_KEYS):
            continue
        changed.append(f"  {key}: {str(before.get(key))[:80]} -> {str(after.get(key))[:80]}")
    if changed:
        fail("the uninstall left the registry changed:\n" + "\n".join(changed))


def compare_files(before, after):
    allowed = lambda path: any(re.fullmatch(pattern, path) for pattern in ALLOWED_FILE_CHANGES)
    changed = sorted(path for path in before ^ after if not allowed(path))
    if changed:
        fail("the uninstall left the prefix's files changed:\n" + "\n".join(f"  {path}" for path in changed))


if __name__ == "__main__":
    main()
