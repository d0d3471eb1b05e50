#!/usr/bin/env python3
"""Checks the per-user Windows installer that cpack made beside the zip.

Usage: check_msi.py BUILD_DIR
       check_msi.py --tables MSI      (the tables' rules alone)

BUILD_DIR holds flipenc-*-win64.msi, the zip of the same files and the icon
for the installed programs (res/flipenc-apps.ico). The package's tables are
read with msitools (its summary's times SOURCE_DATE_EPOCH's, when that is
set) and held to the rules a packager's validation checks (package_rules:
per-user components kept by HKEY_CURRENT_USER values, 64-bit components,
each shipped GUID's key path as tests/packaging/msi_components.txt records
it, the entry's icon and install location, same-version upgrades); the
executable it holds must be the zip's, with its one icon and only the
allowed DLL imports, and the README has CR LF line ends. Then, under Wine in
a fresh prefix of its own (BUILD_DIR/msi-wineprefix), as the user and
without elevation:

- an older version (made here by cmake/windows/msi.cmake from the zip's
  files with another README) installs, then this one replaces it: one entry
  in the installed programs, naming the install folder, this version's
  files, byte for byte the zip's;
- another package of this version (another README, so another product code)
  replaces it, and this one replaces that again;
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
import hashlib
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

# The folders that Windows Installer resolves inside the user's profile.
PROFILE_FOLDERS = {
    "AppDataFolder", "LocalAppDataFolder", "SendToFolder", "DesktopFolder", "PersonalFolder",
    "ProgramMenuFolder", "StartMenuFolder", "StartupFolder", "FavoritesFolder", "TemplateFolder",
    "NetHoodFolder", "PrintHoodFolder", "RecentFolder", "MyPicturesFolder", "AdminToolsFolder",
}
REGISTRY_ROOTS = {"-1": "HKMU", "0": "HKCR", "1": "HKCU", "2": "HKLM", "3": "HKU"}
COMPONENT_64BIT = 256
UPGRADE_ONLY_DETECT, UPGRADE_MIN_INCLUSIVE, UPGRADE_MAX_INCLUSIVE = 2, 256, 512
# Sizes of the installed programs' icon: those the shell draws it at.
APPS_ICON_SIZES = [16, 24, 32, 48, 256]
COMPONENT_LEDGER = os.path.join(SOURCE, "tests", "packaging", "msi_components.txt")


def read_ledger(path=COMPONENT_LEDGER):
    """Every component GUID ever shipped: {GUID: key path}."""
    ledger = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                guid, key_path = line.split("\t", 1)
                ledger[guid.upper()] = key_path
    return ledger


def package_rules(rows, template, version, apps_icon, ledger):
    """What a packager's validation would send back, as a list of problems:
    the component rules that ICE18, ICE38, ICE43 and ICE64 check, 64-bit
    components in a 64-bit package, the shipped GUIDs' key paths, the entry
    in the installed programs (its icon, where it is installed) and upgrades
    that replace a package of the same version."""
    problems = []
    directories = {row[0]: (row[1], row[2]) for row in rows["Directory"]}

    def path(directory):
        parent, default = directories[directory]
        name = default.split(":")[0].split("|")[-1]
        if not parent or name == ".":
            return f"[{directory}]"
        return path(parent) + "\\" + name

    def in_profile(directory):
        while directory:
            if directory in PROFILE_FOLDERS:
                return True
            directory = directories[directory][0]
        return False

    registry = {row[0]: row for row in rows["Registry"]}
    files = {row[0]: row for row in rows["File"]}
    created = {(row[0], row[1]) for row in rows.get("CreateFolder", [])}
    # Folders removed on uninstall (msidbRemoveFileInstallModeOnRemove, 2).
    removed_folders = {row[3] for row in rows["RemoveFile"] if not row[2] and int(row[4]) & 2}
    touched = {}
    for row in rows["Component"]:
        touched[row[0]] = {row[2]}
    for row in rows["Shortcut"]:
        touched[row[3]].add(row[1])
    for directory, component in created:
        touched[component].add(directory)
    for row in rows["RemoveFile"]:
        touched[row[1]].add(row[3])

    key_paths = {}
    for name, guid, directory, attributes, _, key in rows["Component"]:
        bits = "64-bit" if int(attributes) & COMPONENT_64BIT else "32-bit"
        if not key:
            key_path = f"{path(directory)}\\ (the folder)"
        elif int(attributes) & 4:  # msidbComponentAttributesRegistryKeyPath
            _, root, reg_key, value, _, owner = registry[key]
            key_path = f"{REGISTRY_ROOTS[root]}\\{reg_key}\\{value or '(default)'}"
            if owner != name:
                problems.append(f"component {name}: its key path {key} is component {owner}'s value")
        else:
            key_path = f"{path(directory)}\\{files[key][2].split('|')[-1]}"
        key_path += f" ({bits})"
        key_paths[name] = key_path
        # ICE38, ICE43: a component in the user's profile is kept by a value
        # under HKEY_CURRENT_USER; a file or a folder there is another user's
        # or missing when someone else logs on.
        if any(in_profile(d) for d in touched[name]) and not (int(attributes) & 4 and registry[key][1] == "1"):
            problems.append(f"ICE38: component {name} installs into the user's profile, "
                            f"but its key path is not a value under HKEY_CURRENT_USER: {key_path}")
        # ICE18: a component whose key path is its folder creates that folder.
        if not key and (directory, name) not in created:
            problems.append(f"ICE18: component {name} has its folder {path(directory)} as key path "
                            "but no CreateFolder row for it")
        if template.startswith("x64") and not int(attributes) & COMPONENT_64BIT:
            problems.append(f"component {name} is not marked 64-bit in a 64-bit package")
        # Component rules: a GUID stands for one key path for ever.
        shipped = ledger.get(guid.strip("{}").upper())
        if shipped is None:
            problems.append(f"component {name}'s GUID {guid} is not in {os.path.basename(COMPONENT_LEDGER)}: "
                            f"add it with its key path, {key_path}")
        elif shipped != key_path:
            problems.append(f"component {name}: GUID {guid} shipped with the key path {shipped}, now "
                            f"{key_path}: a component whose key path changes needs a new GUID")
    for name, key_path in key_paths.items():
        sharing = [other for other, other_path in key_paths.items() if other_path == key_path]
        if len(sharing) > 1 and name == sharing[0]:
            problems.append(f"components {', '.join(sharing)} share the key path {key_path}")

    # ICE64: every folder of the package's own in the profile is removed on
    # uninstall (when empty), or it stays behind in every user's profile.
    for directory in directories:
        if directory not in PROFILE_FOLDERS and in_profile(directory) and directory not in removed_folders:
            problems.append(f"ICE64: {path(directory)} is in the user's profile but has no RemoveFolder row")

    # The installed programs' entry: its icon, at every size the shell draws.
    properties = {row[0]: row[1] for row in rows["Property"]}
    icons = {row[0] for row in rows["Icon"]}
    if properties.get("ARPPRODUCTICON") not in icons:
        problems.append(f"ARPPRODUCTICON {properties.get('ARPPRODUCTICON')!r} names no icon of the Icon table")
    sizes = sorted((width or 256, height or 256) for width, height, _, _ in icon_images(apps_icon))
    if sizes != [(size, size) for size in APPS_ICON_SIZES]:
        problems.append(f"the installed programs' icon has the sizes {sizes}, not {APPS_ICON_SIZES}")
    # ... and where flipenc is installed: set once the folders are resolved
    # (CostFinalize), before the product is registered.
    execute = {row[0]: (row[1], int(row[2])) for row in rows["InstallExecuteSequence"]}
    location_set = [row[0] for row in rows["CustomAction"]
                    if int(row[1]) & 0x3F == 51 and row[2:4] == ["ARPINSTALLLOCATION", "[INSTALLDIR]"]]
    if not any(action in execute and execute["CostFinalize"][1] < execute[action][1] < execute["RegisterProduct"][1]
               for action in location_set):
        problems.append("ARPINSTALLLOCATION is not set to [INSTALLDIR] between CostFinalize and RegisterProduct")

    # Upgrades: every older version and any other package of this version
    # are found and removed; a newer version is found and refused.
    upgrade_code = properties.get("UpgradeCode")
    secure = properties.get("SecureCustomProperties", "").split(";")
    upgrades = [row for row in rows["Upgrade"] if row[0] == upgrade_code]
    replaces = [row for row in upgrades if not int(row[4]) & UPGRADE_ONLY_DETECT and row[2] == version and
                int(row[4]) & UPGRADE_MAX_INCLUSIVE and row[6] in secure]
    if not replaces:
        problems.append(f"no Upgrade row removes an installed package of version {version} itself "
                        "(VersionMax with msidbUpgradeAttributesVersionMaxInclusive): a rebuilt package "
                        "of the same version would not replace it")
    if "RemoveExistingProducts" not in execute:
        problems.append("RemoveExistingProducts is not scheduled")
    for sequence in ["InstallExecuteSequence", "InstallUISequence"]:
        if not any(row[0] == "FindRelatedProducts" for row in rows[sequence]):
            problems.append(f"FindRelatedProducts is not scheduled in {sequence}")
    conditions = {row[0] for row in rows["LaunchCondition"]}
    refuses = [row for row in upgrades if int(row[4]) & UPGRADE_ONLY_DETECT and row[1] == version and
               not int(row[4]) & UPGRADE_MIN_INCLUSIVE and f"NOT {row[6]}" in conditions]
    if not refuses:
        problems.append(f"no Upgrade row and launch condition refuse a version newer than {version}")
    return problems


def file_hash_problems(msi, rows, work):
    """The MsiFileHash rows against the files in the cabinet: Windows
    Installer takes a file whose hash matches as installed already."""
    extracted = os.path.join(work, "hashed")
    run(["msiextract", "-C", extracted, msi], stdout=subprocess.DEVNULL)
    packed = {}
    for folder, _, names in os.walk(extracted):
        for name in names:
            packed[name] = os.path.join(folder, name)
    names = {row[0]: row[2].split("|")[-1] for row in rows["File"]}
    problems = []
    hashed = {row[0] for row in rows.get("MsiFileHash", [])}
    for key in sorted(set(names) - hashed):
        problems.append(f"{names[key]} has no MsiFileHash row")
    for key, _, *parts in rows.get("MsiFileHash", []):
        with open(packed[names[key]], "rb") as f:
            expected = list(struct.unpack("<4i", hashlib.md5(f.read()).digest()))
        if [int(part) for part in parts] != expected:
            problems.append(f"the MsiFileHash of {names[key]} is not the packed file's")
    shutil.rmtree(extracted)
    return problems


def check_tables(msi, version, work):
    tables = set(run(["msiinfo", "tables", msi], capture_output=True, text=True).stdout.split())
    for table in ["File", "Component", "Registry", "Shortcut", "Upgrade", "Property", "Icon", "RemoveFile",
                  "Directory", "CustomAction", "InstallExecuteSequence", "InstallUISequence", "LaunchCondition"]:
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
    for name, expected in [("ProductVersion", version), ("Manufacturer", PUBLISHER), ("ProductName", "flipenc")]:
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
    template = re.search(r"^Template: (.*)$", summary, re.M)
    icon = properties.get("ARPPRODUCTICON")
    apps_icon = run(["msiinfo", "extract", msi, f"Icon.{icon}"], capture_output=True, cwd=work).stdout
    problems = package_rules(rows, template.group(1) if template else "", version, apps_icon, read_ledger())
    problems += file_hash_problems(msi, rows, work)
    if problems:
        fail("the package breaks these rules:\n" + "\n".join(f"  {problem}" for problem in problems))
    return properties


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--tables":
        # The tables alone, of any package named flipenc-VERSION-win64.msi.
        msi = os.path.abspath(sys.argv[2])
        work = tempfile.mkdtemp()
        try:
            check_tables(msi, re.match(r"flipenc-(.+)-win64\.msi$", os.path.basename(msi)).group(1), work)
        finally:
            shutil.rmtree(work)
        step(f"{os.path.basename(msi)}: tables passed")
        return
    if len(sys.argv) != 2:
        fail("usage: check_msi.py BUILD_DIR, or check_msi.py --tables MSI")
    build = os.path.abspath(sys.argv[1])
    msis = glob.glob(os.path.join(build, "flipenc-*-win64.msi"))
    zips = glob.glob(os.path.join(build, "flipenc-*-win64.zip"))
    if len(msis) != 1 or len(zips) != 1:
        fail(f"expected one flipenc-*-win64.msi and one .zip in {build}, found {msis} and {zips}")
    msi = msis[0]
    version = re.match(r"flipenc-(.+)-win64\.msi$", os.path.basename(msi)).group(1)
    if os.path.basename(zips[0]) != f"flipenc-{version}-win64.zip":
        fail(f"{zips[0]} is not the zip of version {version}")
    icon = os.path.join(build, "res", "flipenc-apps.ico")
    work = tempfile.mkdtemp()
    prefix = None
    try:
        zipped = os.path.join(work, "zip")
        with zipfile.ZipFile(zips[0]) as z:
            z.extractall(zipped)
        zipped = os.path.join(zipped, f"flipenc-{version}-win64")

        step("tables")
        properties = check_tables(msi, version, work)
        with open(icon, "rb") as f:
            wanted_icon = f.read()
        stored_icon = run(["msiinfo", "extract", msi, "Icon." + properties["ARPPRODUCTICON"]],
                          capture_output=True, cwd=work).stdout
        if stored_icon != wanted_icon:
            fail("the icon for the installed programs is not res/flipenc-apps.ico")

        step("the packed files")
        extracted = os.path.join(work, "extracted")
        run(["msiextract", "-C", extracted, msi], stdout=subprocess.DEVNULL)
        packed = os.path.join(extracted, "Programs", "flipenc")
        if sorted(os.listdir(packed)) != sorted(PAYLOAD):
            fail(f"the package holds {sorted(os.listdir(packed))}")
        same_as_zip(packed, zipped)
        # Notepad before Windows 10 1809 shows a README with bare LF line
        # ends as one long line.
        with open(os.path.join(SOURCE, "README.md"), "rb") as f:
            readme = f.read().replace(b"\n", b"\r\n")
        with open(os.path.join(packed, "README.txt"), "rb") as f:
            if f.read() != readme:
                fail("README.txt is not the README with CR LF line ends")
        exe = os.path.join(packed, "flipenc.exe")
        run(["sh", os.path.join(SOURCE, "tests/windows/resources_test.sh"), exe], stdout=subprocess.DEVNULL)
        run(["sh", os.path.join(SOURCE, "tests/windows/imports_test.sh"), "x86_64-w64-mingw32-objdump", exe],
            stdout=subprocess.DEVNULL)
        exe_icon = os.path.join(work, "exe.ico")
        run(["wrestool", "-x", "--type=14", "--name=ICON", "-o", exe_icon, exe])
        # The same drawing: the executable's one 32 x 32 image is the
        # installed programs' icon's image of that size.
        with open(exe_icon, "rb") as f:
            exe_images = icon_images(f.read())
        if len(exe_images) != 1 or exe_images[0] not in icon_images(wanted_icon):
            fail("the installed programs' icon is not the executable's at 32 x 32")

        step("a fresh Wine prefix")
        prefix = Prefix(os.path.join(build, "msi-wineprefix"))
        registry_before = prefix.registry()
        files_before = prefix.files()

        step(f"an older version, {OLDER_VERSION}, then {version}")
        older = another_package(zipped, icon, work, OLDER_VERSION, "older")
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
        step(f"the files in {install_folder_windows}, and the entry names it")
        if sorted(os.listdir(install_folder)) != sorted(PAYLOAD):
            fail(f"{install_folder_windows} holds {sorted(os.listdir(install_folder))}")
        same_as_zip(install_folder, zipped)
        installed_exe = install_folder_windows + r"\flipenc.exe"
        location = prefix.reg_query(next(iter(entries)), "InstallLocation") or ""
        if location.rstrip("\\").lower() != install_folder_windows.lower():
            fail(f"the installed programs give {location!r} as the install location, not {install_folder_windows!r}")

        # A package rebuilt with the same version (here with another README)
        # replaces the installed one rather than doing nothing, and this one
        # replaces it again.
        step(f"another package of {version}, then this one again")
        rebuilt = another_package(zipped, icon, work, version, "rebuilt")
        rebuilt_code = msi_property(rebuilt, "ProductCode")
        if rebuilt_code == msi_property(msi, "ProductCode"):
            fail(f"a package of {version} with another README has this one's product code {rebuilt_code}")
        prefix.msiexec("/i", rebuilt)
        if list(uninstall_entries(prefix).values()) != [(version, PUBLISHER)]:
            fail(f"after the other package of {version} the installed programs show {uninstall_entries(prefix)}")
        with open(os.path.join(install_folder, "README.txt"), "rb") as a, \
                open(os.path.join(os.path.dirname(rebuilt), "rebuilt", "README.txt"), "rb") as b:
            if a.read() != b.read():
                fail(f"the other package of {version} did not replace the installed README")
        prefix.msiexec("/i", msi)
        if list(uninstall_entries(prefix).values()) != [(version, PUBLISHER)]:
            fail(f"after this package again the installed programs show {uninstall_entries(prefix)}")
        same_as_zip(install_folder, zipped)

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


def another_package(zipped, icon, work, version, name):
    """A package of VERSION made by cmake/windows/msi.cmake from the zip's
    files with a line added to the README, in WORK/NAME's folder."""
    files = os.path.join(work, name)
    shutil.copytree(zipped, files)
    with open(os.path.join(files, "README.txt"), "ab") as f:
        f.write(f"\r\nThe {name} package's README.\r\n".encode())
    package = os.path.join(work, f"flipenc-{version}-{name}.msi")
    run(["cmake", f"-DFLIPENC_MSI_FILES={files}", f"-DFLIPENC_MSI_VERSION={version}",
         f"-DFLIPENC_MSI_ICON={icon}", f"-DFLIPENC_MSI_OUTPUT={package}", "-P",
         os.path.join(SOURCE, "cmake/windows/msi.cmake")], stdout=subprocess.DEVNULL)
    return package


def msi_property(msi, name):
    export = run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True).stdout
    values = dict(line.split("\t", 1) for line in export.replace("\r\n", "\n").split("\n")[3:] if "\t" in line)
    return values.get(name)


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
