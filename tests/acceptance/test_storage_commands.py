"""The commands "storage" and "tar" on a running device, checked against the
tools users have: golden transcripts of every subcommand, its usage and its
errors (TCP shell and bench console); archives from `tar c` that GNU tar
lists and unpacks as the source tree, archives from GNU tar and Python's
tarfile (plain and gzip, long names, empty folders, hostile names) through
`tar x` and `storage extract`; md5 beside md5sum; write_chunk beside what
mtools reads from the card once the device has stopped; info and stat beside
minfo and fsck; and the volumes format and mkfs leave, which fsck passes."""
import hashlib
import io
import os
import random
import re
import struct
import subprocess
import tarfile

import pytest
import requests

from device import Device, load_factor
from shell_helpers import Shell, bench_bytes, matches, upload, without_last_line_end
from web_helpers import start_web_device, web_ports

STORAGE_USAGE = (
    "Usage:\r\nstorage <cmd> <path> <args>\r\nThe path must start with /bkp or /ext\r\nCmd list:\r\n"
    "\twrite_chunk\t - read data from cli and append it to file, <args> should contain how many bytes you want to write\r\n"
    "\tread_chunks\t - read data from file and print file size and content to cli, <args> should contain how many "
    "bytes you want to read in block\r\n"
    "\tlist\t\t - list files and dirs\r\n"
    "\tmd5\t\t - md5 hash of the file\r\n"
    "\tstat\t\t - info about file or dir\r\n"
    "\tinfo\t\t - get FS info\r\n"
    "\ttree\t\t - list files and dirs, recursive\r\n"
    "\tread\t\t - read text from file and print file size and content to cli\r\n"
    "\twrite\t\t - read text from cli and append it to file, stops by ctrl+c\r\n"
    "\tcopy\t\t - copy file to new file, <args> must contain new path\r\n"
    "\tremove\t\t - delete the file or directory\r\n"
    "\trename\t\t - move file to new file, <args> must contain new path\r\n"
    "\tmkdir\t\t - creates a new directory\r\n"
    "\ttimestamp\t - last modification timestamp\r\n"
    "\textract\t\t - extract tar archive to destination\r\n"
    "\tformat\t\t - format filesystem on specified partition\r\n"
    "\tmkfs\t\t - create filesystem, path must be \"/\"\r\n")
TAR_USAGE = (
    "Usage:\r\ntar <cmd> <path> <args>\r\nThe path must start with /bkp or /ext\r\nCmd list:\r\n"
    "\tc\t - Compress directory to tar archive, <path> is the destination path, <args> is the source directory\r\n"
    "\tx\t - Extract files from tar archive, <path> is the tar file path, <args> is the destination directory\r\n")
RED = "\033[31m"
OFF = "\033[0m"
GREEN = "\033[32m"


def refused(kind, text, letter):
    return (f"{RED}Error: {kind} path must start with /ext or /bkp: {text}\r\n{OFF}"
            f"Example: tar {letter} /ext/backup.tar /ext/mydir\r\nRET: 1\r\n")


def timeout():
    return 120 * load_factor()


def mkdir(base, path):
    r = requests.post(base + "/api/storage/mkdir", params={"path": path}, timeout=timeout())
    assert r.status_code == 200, (path, r.text)


def download(base, path):
    r = requests.get(base + "/api/storage/read", params={"path": path}, timeout=timeout())
    assert r.status_code == 200, (path, r.status_code)
    return r.content


@pytest.fixture(scope="module")
def dev(tmp_path_factory):
    d = Device(tmp_path_factory.mktemp("storage-cli") / "device")
    http, shell = start_web_device(d)
    yield d, f"http://127.0.0.1:{http}", shell
    d.stop()


@pytest.fixture
def shell(dev):
    s = Shell(dev[2])
    yield s
    s.close()


# Lines that change the card run once, on the TCP shell.
CHANGES = ("copy", "rename", "remove", "mkdir")


def both(d, shell, line, golden):
    """Runs `line` through the TCP shell and, unless it changes the card, the
    bench; both must match."""
    tcp = shell.run(line)
    assert matches(golden, tcp), (line, tcp)
    if any(line.startswith(f"storage {word} ") for word in CHANGES):
        return tcp
    bench = bench_bytes(d, line)
    if "{{" not in golden:
        assert bench == without_last_line_end(tcp), (line, bench, tcp)
    return tcp


def test_storage_transcripts(dev, shell):
    d, base, _ = dev
    mkdir(base, "/ext/t")
    mkdir(base, "/ext/t/sub dir")
    mkdir(base, "/ext/t/empty")
    upload(base, "/ext/t/a.txt", b"hello")
    upload(base, "/ext/t/sub dir/b.bin", bytes(range(256)) * 3)
    cases = [
        ("storage", STORAGE_USAGE),
        ("storage nosuch /ext", STORAGE_USAGE),
        ("storage list", STORAGE_USAGE),
        ("storage list /", "\t[D] bkp\r\n\t[D] ext\r\n"),
        ("storage list /ext/t", "\t[D] sub dir\r\n\t[D] empty\r\n\t[F] a.txt 5b\r\n"),
        ("storage list /ext/t/empty", "\tEmpty\r\n"),
        ("storage list /ext/none", "Storage error: file/dir not exist\r\n"),
        ("storage tree /ext/t", "\t[D] /ext/t/sub dir\r\n\t[F] /ext/t/sub dir/b.bin 768b\r\n\t[D] /ext/t/empty\r\n"
                                "\t[F] /ext/t/a.txt 5b\r\n"),
        ("storage tree /ext/t/empty", "\tEmpty\r\n"),
        ("storage tree /ext/none", "Storage error: file/dir not exist\r\n"),
        ("storage stat /", "Storage\r\n"),
        ("storage stat /ext", "Storage, {{N}}KiB total, {{N}}KiB free\r\n"),
        ("storage stat /bkp", "Storage, read-only, {{N}}KiB total, {{N}}KiB free\r\n"),
        ("storage stat /ext/t", "Directory\r\n"),
        ('storage stat "/ext/t/sub dir/b.bin"', "File, size: 768b\r\n"),
        ("storage stat /ext/none", "Storage error: file/dir not exist\r\n"),
        ("storage read /ext/t/a.txt", "Size: 5\r\nhello\r\n"),
        ("storage read /ext/none", "Storage error: file/dir not exist\r\n"),
        ("storage read_chunks /ext/t/a.txt", STORAGE_USAGE),
        ("storage read_chunks /ext/t/a.txt 4k", STORAGE_USAGE),
        ("storage read_chunks /ext/t/a.txt 0", "Size: 5\r\n\r\n"),
        ("storage md5 /ext/t/a.txt", hashlib.md5(b"hello").hexdigest() + "\r\n"),
        ("storage md5 /ext/none", "Storage error: file/dir not exist\r\n"),
        ("storage timestamp /ext", "Timestamp {{N}}\r\n"),
        ("storage timestamp /nowhere", "Invalid arguments\r\n"),
        ("storage write_chunk /ext/t/c.bin", STORAGE_USAGE),
        ("storage write_chunk /ext/t/c.bin -1", STORAGE_USAGE),
        ("storage write_chunk /ext/t/c.bin 4294967296", STORAGE_USAGE),
        ("storage copy /ext/t/a.txt", STORAGE_USAGE),
        ("storage copy /ext/t/a.txt /ext/t/a2.txt", ""),
        ("storage copy /ext/t/a.txt /ext/t/a2.txt", "Storage error: file/dir already exist\r\n"),
        ('storage rename /ext/t/a2.txt "/ext/t/sub dir/a3.txt"', ""),
        ("storage rename /ext/t/none.txt /ext/t/x.txt", "Storage error: {{ANY}}\r\n"),
        ("storage remove /ext/t", "Storage error: access denied\r\n"),
        ('storage remove "/ext/t/sub dir/a3.txt"', ""),
        ("storage remove /ext/t/none.txt", "Storage error: file/dir not exist\r\n"),
        ("storage mkdir /ext/t/new", ""),
        ("storage mkdir /ext/t/new", "Storage error: file/dir already exist\r\n"),
        ("storage mkdir /bkp/new", "Storage error: access denied\r\n"),
        ("storage extract /ext/t/a.txt", STORAGE_USAGE),
        ("storage extract /ext/none.tar /ext/out", "Failed to open archive\r\n"),
        ("storage info /ext", "Label: {{ANY}}\r\nType: {{ANY}}\r\nTotal: {{N}}KiB\r\nFree: {{N}}KiB\r\nUsed: {{N}}KiB\r\n"
                              "ID: {{ANY}}\r\nSN: {{ANY}}\r\n"),
        ("storage info /nowhere", "Storage error: {{ANY}}\r\n"),
    ]
    for line, golden in cases:
        both(d, shell, line, golden)
    # The copy, moved and removed, left the original as it was.
    assert download(base, "/ext/t/a.txt") == b"hello"
    assert shell.run("storage list /ext/t/new") == b"\tEmpty\r\n"


def test_read_chunks_waits_for_each_block(dev, shell):
    d, base, _ = dev
    data = bytes(random.Random(3).randrange(256) for _ in range(1000))
    upload(base, "/ext/chunks.bin", data)
    at = shell.start("storage read_chunks /ext/chunks.bin 400")
    got = b""
    for size in (400, 400, 200):
        at = shell.read_until(b"\r\nReady?\r\n", at)
        shell.type(b"x")
        end = at + size
        shell.read_until(data[len(got):len(got) + size], at)
        got += shell.client.data[at:end]
        at = end
    assert got == data
    assert shell.finish(at) == b"\r\n"


def test_write_appends_until_ctrl_c(dev, shell):
    d, base, _ = dev
    prompt = b"Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n"
    at = shell.start("storage write /ext/typed.txt")
    shell.read_until(prompt, at)
    shell.type(b"abc")
    shell.read_until(b"abc", at)
    shell.type(b"\x03")
    assert shell.finish(at) == prompt + b"abc\r\n"
    at = shell.start("storage write /ext/typed.txt")
    shell.read_until(prompt, at)
    shell.type(b"\x03")
    assert shell.finish(at) == prompt + b"\r\n"
    # More than one buffer's worth is written whole.
    at = shell.start("storage write /ext/typed.txt")
    shell.read_until(prompt, at)
    long_text = bytes(ord("a") + i % 26 for i in range(1300))
    shell.type(long_text)
    shell.read_until(long_text, at)
    shell.type(b"\x03")
    shell.finish(at)
    assert download(base, "/ext/typed.txt") == b"abc" + long_text


def test_write_chunk_short_receive_says_so_and_keeps_what_came(dev):
    d, base, port = dev
    s = Shell(port)
    at = s.start("storage write_chunk /ext/short.bin 3000")
    s.read_until(b"Ready\r\n", at)
    s.type(b"x" * 1500)
    # The sender goes away before the rest: the command says how much came
    # and keeps it.
    s.close()
    line = d.wait_for("write_chunk /ext/short.bin: ", timeout=30)
    got = int(re.search(r": (\d+) of 3000 bytes received", line)[1])
    assert 0 < got <= 1500, line
    assert download(base, "/ext/short.bin") == b"x" * got


def test_format_asks_and_mkfs_keeps_to_its_rules(dev, shell):
    d, base, _ = dev
    upload(base, "/ext/keep.txt", b"keep")
    ask = b'Formatting "/ext", All data will be lost! Are you sure (y/n)?\r\n'
    at = shell.start("storage format /ext")
    shell.read_until(ask, at)
    shell.type(b"q")
    shell.type(b"n")
    assert shell.finish(at) == ask + b"Cancelled.\r\n"
    assert download(base, "/ext/keep.txt") == b"keep"

    mkfs = b'Creating filesystem on "%s". All data will be lost and device will be rebooted! Are you sure (y/n)?\r\n'
    at = shell.start("storage mkfs /ext")
    shell.read_until(mkfs % b"/ext", at)
    shell.type(b"Y")
    assert shell.finish(at) == mkfs % b"/ext" + b"Creating filesystem, please wait...\r\nStorage error: invalid name/path\r\n"
    # "/bkp" is read-only until unlocked: mkfs is refused before it starts.
    at = shell.start("storage mkfs /")
    shell.read_until(mkfs % b"/", at)
    shell.type(b"y")
    assert shell.finish(at) == mkfs % b"/" + b"Creating filesystem, please wait...\r\nStorage error: access denied\r\n"
    assert download(base, "/ext/keep.txt") == b"keep"


# tar ------------------------------------------------------------------------

# A folder path of more than 100 characters (ustar's name field).
LONG = "a" * 40 + "/" + "b" * 40 + "/" + "c" * 40


def make_tree(root):
    """A source tree: nested and empty folders, names with spaces, a path
    longer than 100 characters, files of 0 bytes to a few blocks."""
    rng = random.Random(7)
    files = {
        "top.txt": b"top\n",
        "empty.bin": b"",
        "one block.bin": bytes(rng.randrange(256) for _ in range(512)),
        "nested/deeper/odd.bin": bytes(rng.randrange(256) for _ in range(1537)),
        LONG + "/long.txt": b"long path\n",
    }
    folders = ["nested", "nested/deeper", "nested/empty", "a" * 40, "a" * 40 + "/" + "b" * 40, LONG, "empty folder"]
    for folder in folders:
        os.makedirs(root / folder, exist_ok=True)
    for name, data in files.items():
        (root / name).write_bytes(data)
    return folders, files


def put_tree(shell, folders, files, target):
    """The tree onto the card through the shell (the HTTP routes take
    shorter paths)."""
    assert shell.run(f"storage mkdir {target}") == b""
    for folder in folders:
        assert shell.run(f'storage mkdir "{target}/{folder}"') == b"", folder
    for name, data in files.items():
        shell.write_chunk(f"{target}/{name}", data)


def device_tree(shell, path):
    """{relative path: size or None for a folder} from `storage tree`."""
    out = shell.run(f'storage tree "{path}"').decode()
    entries = {}
    if out == "\tEmpty\r\n":
        return entries
    for line in out.split("\r\n")[:-1]:
        m = re.fullmatch(r"\t\[(D|F)\] (.*?)(?: (\d+)b)?", line)
        assert m and m[2].startswith(path + "/"), line
        entries[m[2][len(path) + 1:]] = None if m[1] == "D" else int(m[3])
    return entries


def expected_tree(folders, files):
    tree = {folder: None for folder in folders}
    tree.update({name: len(data) for name, data in files.items()})
    return tree


def check_unpacked(base, shell, path, folders, files):
    assert device_tree(shell, path) == expected_tree(folders, files)
    for name, data in files.items():
        md5 = shell.run(f'storage md5 "{path}/{name}"')
        assert md5 == hashlib.md5(data).hexdigest().encode() + b"\r\n", name


def test_tar_c_lists_and_unpacks_with_gnu_tar_as_the_source(dev, shell, tmp_path):
    d, base, _ = dev
    folders, files = make_tree(tmp_path / "src")
    put_tree(shell, folders, files, "/ext/src")
    out = shell.run("tar c /ext/backup.tar /ext/src")
    assert re.fullmatch(rb"Compressing directory /ext/src to /ext/backup.tar\r\nCompression \033\[32msuccess\033\[0m "
                        rb"in \d+ ms \r\nRET: 0\r\n", out), out
    (tmp_path / "backup.tar").write_bytes(download(base, "/ext/backup.tar"))
    # The archive read back is the one the device hashes.
    assert shell.run("storage md5 /ext/backup.tar") == \
        hashlib.md5((tmp_path / "backup.tar").read_bytes()).hexdigest().encode() + b"\r\n"
    listing = subprocess.run(["tar", "-tf", str(tmp_path / "backup.tar")], capture_output=True, text=True, check=True)
    names = {name.rstrip("/") for name in listing.stdout.splitlines()}
    assert names == set(folders) | set(files)
    (tmp_path / "out").mkdir()
    subprocess.run(["tar", "-xf", str(tmp_path / "backup.tar"), "-C", str(tmp_path / "out")], check=True)
    diff = subprocess.run(["diff", "-r", str(tmp_path / "src"), str(tmp_path / "out")], capture_output=True, text=True)
    assert diff.returncode == 0, diff.stdout

    # The device unpacks its own archive into a folder it makes.
    out = shell.run("tar x /ext/backup.tar /ext/restored/here")
    assert re.fullmatch(rb"Extracting archive /ext/backup.tar to /ext/restored/here\r\nDecompression "
                        rb"\033\[32msuccess\033\[0m in \d+ ms \r\nRET: 0\r\n", out), out
    check_unpacked(base, shell, "/ext/restored/here", folders, files)


def test_tar_c_of_a_folder_into_itself_ends_at_once(dev, shell):
    d, base, _ = dev
    mkdir(base, "/ext/self")
    upload(base, "/ext/self/file.txt", b"data" * 1000)
    out = shell.run("tar c /ext/self/self.tar /ext/self", timeout=30)
    assert re.fullmatch(rb"Compressing directory /ext/self to /ext/self/self.tar\r\nCompression "
                        rb"\033\[31mfailed\033\[0m in \d+ ms \r\nRET: 1\r\n", out), out
    # Nothing of the folder went into it.
    size = shell.run("storage stat /ext/self/self.tar")
    assert size in (b"File, size: 0b\r\n", b"Storage error: file/dir not exist\r\n"), size


def test_tar_errors(dev, shell):
    d, base, _ = dev
    upload(base, "/ext/not-a-tar.txt", b"plain text, not an archive\n" * 40)
    cases = [
        ("tar", TAR_USAGE),
        ("tar c", TAR_USAGE),
        ("tar z /ext/a.tar /ext/src2", TAR_USAGE),
        ("tar c /ext/a.tar", refused("Source", "", "c")),
        ("tar c a.tar /ext/src2", refused("Destination", "a.tar", "c")),
        ("tar c /ext/a.tar /ext", refused("Source", "/ext", "c")),
        # "/data" is a storage alias, but not a volume.
        ("tar x /data/a.tar /ext/out", refused("Destination", "/data/a.tar", "x")),
        ("tar x /ext/a.tar /tmp/out", refused("Source", "/tmp/out", "x")),
        ("tar c /ext/backup.tar /ext/mydir",
         f"{RED}Error: Destination directory does not exist: /ext/mydir\r\n{OFF}RET: 1\r\n"),
        ("tar c /ext/nofolder/a.tar /ext/src2", f"{RED}Error: Failed to open archive for writing\r\n{OFF}RET: 1\r\n"),
        ("tar x /ext/none.tar /ext/xout", f"{RED}Error: Failed to open archive for reading\r\n{OFF}RET: 1\r\n"),
        ("tar x /ext/none.tar /bkp/xout", f"{RED}Error: Failed to create directory: /bkp/xout\r\n{OFF}RET: 1\r\n"),
        ("tar x /ext/not-a-tar.txt /ext/xout",
         "Extracting archive /ext/not-a-tar.txt to /ext/xout\r\nDecompression " + RED + "failed" + OFF +
         " in {{N}} ms \r\nRET: 1\r\n"),
    ]
    mkdir(base, "/ext/src2")
    for line, golden in cases:
        both(d, shell, line, golden)


def host_archives(tmp_path, folders, files):
    """Archives of the tree made by GNU tar (plain, gzip, GNU and pax long
    names) and by Python's tarfile (plain and gzip)."""
    made = {}
    src = tmp_path / "src"
    for name, options in (("gnu.tar", ["--format=gnu"]), ("pax.tar", ["--format=pax"]),
                          ("gnu.tar.gz", ["--format=gnu", "-z"])):
        path = tmp_path / name
        subprocess.run(["tar", "-c", *options, "-f", str(path), "-C", str(src), *sorted(os.listdir(src))], check=True)
        made[name] = path.read_bytes()
    for name, mode in (("py.tar", "w"), ("py.tar.gz", "w:gz")):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode=mode, format=tarfile.PAX_FORMAT) as archive:
            for entry in sorted(os.listdir(src)):
                archive.add(src / entry, arcname=entry)
        made[name] = buffer.getvalue()
    return made


def test_host_archives_unpack_through_tar_x_and_storage_extract(dev, shell, tmp_path):
    d, base, _ = dev
    folders, files = make_tree(tmp_path / "src")
    for name, data in host_archives(tmp_path, folders, files).items():
        upload(base, f"/ext/in/{name}", data)
        out = shell.run(f"tar x /ext/in/{name} /ext/x/{name}")
        assert out.endswith(b"RET: 0\r\n"), (name, out)
        check_unpacked(base, shell, f"/ext/x/{name}", folders, files)
        out = shell.run(f"storage extract /ext/in/{name} /ext/e/{name}")
        assert re.fullmatch(rb"Unpacking to /ext/e/" + re.escape(name.encode()) + rb"\r\n(\t[DF] [^\r\n]+\r\n)+"
                            rb"Decompression success in \d+ ticks \r\n", out), (name, out)
        listed = {line.split(" ", 1)[1].rstrip("/") for line in out.decode().split("\r\n")[1:-2]}
        assert listed == set(folders) | set(files), (name, listed)
        check_unpacked(base, shell, f"/ext/e/{name}", folders, files)


def hostile_archive():
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name, data in (("good.txt", b"good"), ("/abs/escape.txt", b"absolute"), ("../up.txt", b"up"),
                           ("sub/../../up2.txt", b"up2")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def test_hostile_archives_stay_inside_the_destination(dev, shell):
    d, base, _ = dev
    upload(base, "/ext/hostile.tar", hostile_archive())
    mkdir(base, "/ext/h")
    out = shell.run("tar x /ext/hostile.tar /ext/h/x")
    assert re.search(rb"Decompression \033\[31mfailed\033\[0m in \d+ ms \r\nRET: 1\r\n$", out), out
    out = shell.run("storage extract /ext/hostile.tar /ext/h/e")
    assert b"Decompression failed in" in out, out
    for folder in ("/ext/h/x", "/ext/h/e"):
        tree = device_tree(shell, folder)
        # The absolute name lands below the destination; the ".." entries
        # are refused: nothing is written beside or above it.
        assert tree.get("good.txt") == 4 and tree.get("abs/escape.txt") == 8, tree
        assert not any("up" in name for name in tree), tree
    for outside in ("/ext/up.txt", "/ext/h/up.txt", "/ext/up2.txt", "/ext/h/up2.txt", "/ext/abs/escape.txt"):
        assert shell.run(f"storage stat {outside}") == b"Storage error: file/dir not exist\r\n", outside


def test_md5_equals_md5sum_of_the_file_read_back(dev, shell):
    d, base, _ = dev
    data = bytes(random.Random(11).randrange(256) for _ in range(300_001))
    upload(base, "/ext/hash.bin", data)
    read_back = download(base, "/ext/hash.bin")
    md5sum = subprocess.run(["md5sum"], input=read_back, capture_output=True, check=True).stdout.split()[0]
    assert shell.run("storage md5 /ext/hash.bin") == md5sum + b"\r\n"


# The card after the device stops ------------------------------------------

def partition(image, index, out):
    """Partition `index` (0 or 1) of the card image copied into `out`."""
    with open(image, "rb") as f:
        mbr = f.read(512)
        start, count = struct.unpack_from("<II", mbr, 446 + 16 * index + 8)
        f.seek(start * 512)
        with open(out, "wb") as o:
            left = count * 512
            while left:
                chunk = f.read(min(left, 1 << 20))
                o.write(chunk)
                left -= len(chunk)
    return out


def fsck(volume, fs_type):
    tool = "/usr/sbin/fsck.exfat" if fs_type == "EXFAT" else "/usr/sbin/fsck.fat"
    return subprocess.run([tool, "-n", str(volume)], capture_output=True, text=True)


def test_write_chunk_format_and_mkfs_against_mtools_and_fsck(tmp_path):
    d = Device(tmp_path / "device")
    _, port = start_web_device(d)
    payload = bytes(random.Random(5).randrange(256) for _ in range(2048))
    try:
        s = Shell(port)
        assert s.run("sysctl debug 1") == b"Debug enabled.\r\n"
        assert s.run("sysctl storage_bkp_unlock 1") == b"Backup storage unlocked.\r\n"
        assert s.run("storage stat /bkp").startswith(b"Storage, ")
        # A fresh FAT volume on /bkp (the format picks FAT for its size).
        at = s.start("storage format /bkp")
        s.read_until(b"(y/n)?\r\n", at)
        s.type(b"y")
        assert s.finish(at, timeout=120).endswith(b"Formatting, please wait...\r\nPatition was successfully formatted.\r\n")
        at = s.start("storage write_chunk /bkp/chunk.bin 2048")
        s.read_until(b"Ready\r\n", at)
        s.type(payload)
        assert s.finish(at) == b"Ready\r\n"
        assert s.run("storage md5 /bkp/chunk.bin") == hashlib.md5(payload).hexdigest().encode() + b"\r\n"
        info = s.run("storage info /bkp").decode()
        stat = s.run("storage stat /bkp").decode()
        ext_info = s.run("storage info /ext").decode()
        s.close()
        d.bench("stop")
        d.wait_exit(timeout=30)
    finally:
        d.stop()

    image = os.path.join(d.state_dir, "card.img")
    bkp = partition(image, 0, tmp_path / "bkp.img")
    fields = dict(line.split(": ", 1) for line in info.split("\r\n") if ": " in line)
    assert fields["Type"].startswith("FAT"), info
    copied = tmp_path / "chunk.bin"
    subprocess.run(["mcopy", "-n", "-i", str(bkp), "::chunk.bin", str(copied)], check=True)
    assert copied.read_bytes() == payload
    minfo = subprocess.run(["minfo", "-i", str(bkp), "::"], capture_output=True, text=True, check=True).stdout
    sector = int(re.search(r"sector size: (\d+) bytes", minfo)[1])
    cluster = int(re.search(r"cluster size: (\d+) sectors", minfo)[1])
    free_clusters = re.search(r"free clusters=(\d+)", minfo)
    total_kib = int(fields["Total"].rstrip("KiB"))
    free_kib = int(fields["Free"].rstrip("KiB"))
    assert int(fields["Used"].rstrip("KiB")) == total_kib - free_kib
    if free_clusters:
        assert free_kib == int(free_clusters[1]) * cluster * sector // 1024, (info, minfo)
    m = re.fullmatch(r"Storage, (\d+)KiB total, (\d+)KiB free\r\n", stat)
    assert m and int(m[2]) == free_kib, (stat, info)
    check = fsck(bkp, fields["Type"])
    assert check.returncode == 0, check.stdout + check.stderr
    ext_type = dict(line.split(": ", 1) for line in ext_info.split("\r\n") if ": " in line)["Type"]
    check = fsck(partition(image, 1, tmp_path / "ext.img"), ext_type)
    assert check.returncode == 0, check.stdout + check.stderr


def test_format_ext_and_mkfs_leave_volumes_fsck_passes(tmp_path):
    d = Device(tmp_path / "device")
    http, port = start_web_device(d)
    base = f"http://127.0.0.1:{http}"
    try:
        upload(base, "/ext/gone.txt", b"gone")
        s = Shell(port)
        at = s.start("storage format /ext")
        s.read_until(b"(y/n)?\r\n", at)
        s.type(b"y")
        assert s.finish(at, timeout=120).endswith(b"Patition was successfully formatted.\r\n")
        assert s.run("storage stat /ext/gone.txt") == b"Storage error: file/dir not exist\r\n"
        ext_type = re.search(rb"Type: (\w+)", s.run("storage info /ext"))[1].decode()

        # mkfs of the whole card, once "/bkp" is unlocked: the device says
        # so, resets its persistent block and reboots.
        s.run("sysctl debug 1")
        s.run("sysctl storage_bkp_unlock 1")
        at = s.start("storage mkfs /")
        s.read_until(b"(y/n)?\r\n", at)
        s.type(b"y")
        s.read_until(b"Creating filesystem, please wait...\r\nFilesystem was successfully created.\r\nRebooting...\r\n",
                     at, timeout=300)
        s.close()
        _, port = web_ports(d, boots=2)
        s = Shell(port)
        # The persistent block was reset: the Debug flag is gone.
        assert "gpio " not in s.run("help").decode()
        types = [re.search(rb"Type: (\w+)", s.run(f"storage info {v}"))[1].decode() for v in ("/bkp", "/ext")]
        s.close()
        d.bench("stop")
        d.wait_exit(timeout=30)
    finally:
        d.stop()
    image = os.path.join(d.state_dir, "card.img")
    for index, fs_type in enumerate(types):
        check = fsck(partition(image, index, tmp_path / f"p{index}.img"), fs_type)
        assert check.returncode == 0, (index, fs_type, check.stdout + check.stderr)
    assert ext_type in ("FAT16", "FAT32", "EXFAT")
