"""The command "crypto_backup" on a running device against the co-processor
simulator's user-data area (kept in the state folder): create, verify,
restore and remove through the TCP shell; the file on the card against the
area byte for byte; the co-processor's refusal, short data and silence; and
a second shell refused while an operation runs."""
import hashlib
import os

import pytest
import requests

from device import Device, load_factor, wait_until
from shell_helpers import Shell
from web_helpers import start_web_device, web_ports

PATH = "/bkp/crypto_backup.bin"
RED = "\033[31m"
GREEN = "\033[32m"
OFF = "\033[0m"
USAGE = (b"Usage:\r\ncrypto_backup <cmd> <args>\r\nCmd list:\r\n\tcreate\t\t - create user_data NWP\r\n"
         b"\tremove\t\t - remove user_data NWP\r\n\trestore\t\t - restore user_data NWP\r\n"
         b"\tverify\t\t - verify user_data NWP\r\n")


def timeout():
    return 120 * load_factor()


def area_file(d):
    with open(os.path.join(d.state_dir, "coprocessor-user-data.bin"), "rb") as f:
        return f.read()


def card_md5(shell):
    return shell.run(f"storage md5 {PATH}", timeout=timeout()).strip().decode()


class Bench:
    """The device and its current shell (a reset gives new forwarded ports)."""

    def __init__(self, device, boots):
        self.d = device
        self.boots = boots
        self.http, self.port = web_ports(device, boots)
        self.shell = Shell(self.port)
        assert self.shell.run("sysctl storage_bkp_unlock 1") == b"Backup storage unlocked.\r\n"

    def reset(self):
        self.shell.close()
        self.d.bench("reset")
        self.__init__(self.d, self.boots + 1)


def coprocessor_logged(d, text):
    with open(os.path.join(d.state_dir, "coprocessor.log"), errors="replace") as f:
        return text in f.read()


@pytest.fixture(scope="module")
def dev(tmp_path_factory):
    d = Device(tmp_path_factory.mktemp("crypto-backup") / "device")
    start_web_device(d)
    d.bench("state flag debug 1")
    b = Bench(d, 1)
    yield b
    b.shell.close()
    d.stop()


def run(shell, line):
    return shell.run(line, timeout=timeout()).decode()


def test_create_verify_restore_remove(dev):
    d, shell = dev.d, dev.shell
    assert shell.run("crypto_backup") == USAGE
    assert shell.run("crypto_backup nosuch") == USAGE
    out = run(shell, "crypto_backup remove")
    assert out == (f"{RED}Deleting this file in the future may result in the device not functioning properly."
                   f"{OFF}\r\nRET: 1\r\n"), out

    out = run(shell, "crypto_backup create")
    assert out.endswith(f"\rProgress: 100% \r\n\r\n{GREEN}Data successfully created to {PATH}{OFF}\r\nRET: 0\r\n"), out
    area = area_file(d)
    assert len(area) == 20480
    assert card_md5(shell) == hashlib.md5(area).hexdigest()
    # The storage routes do not hand the identity out.
    for path in (PATH, "/ext/../bkp/crypto_backup.bin"):
        r = requests.get(f"http://127.0.0.1:{dev.http}/api/storage/read", params={"path": path}, timeout=timeout())
        assert r.status_code in (400, 403) and area[:64] not in r.content, (path, r.status_code)

    # A second create leaves the first file as it was.
    out = run(shell, "crypto_backup create")
    assert out.endswith(f"{RED}Error: Failed to create to {PATH}{OFF}\r\nRET: 1\r\n"), out
    assert card_md5(shell) == hashlib.md5(area).hexdigest()
    out = run(shell, "crypto_backup verify")
    assert out.endswith(f"{GREEN}Data verification successful to {PATH}{OFF}\r\nRET: 0\r\n"), out

    # Another identity in the co-processor (its area as it starts after a
    # reset): verify sees the difference, restore writes the backup back.
    other = bytes((b + 1) & 0xFF for b in area)
    with open(os.path.join(d.state_dir, "coprocessor-user-data.bin"), "wb") as f:
        f.write(other)
    dev.reset()
    shell = dev.shell
    out = run(shell, "crypto_backup verify")
    assert out.endswith(f"{RED}Error: Data verification failed to {PATH}{OFF}\r\nRET: 1\r\n"), out
    out = run(shell, "crypto_backup restore")
    assert f"\rProgress: 100%, write: 20480 bytes\r\n{GREEN}Data successfully restored to {PATH}{OFF}\r\nRET: 0\r\n" \
        in out, out
    assert area_file(d) == area
    out = run(shell, "crypto_backup verify")
    assert out.endswith("RET: 0\r\n"), out

    out = run(shell, "crypto_backup remove Yes")
    assert out == f"{GREEN}File {PATH} removed successfully{OFF}\r\nRET: 0\r\n", out
    out = run(shell, "crypto_backup remove Yes")
    assert out == f"{RED}Error: Failed to remove file {PATH}{OFF}\r\nRET: 1\r\n", out


@pytest.mark.parametrize("fault, expected", [
    ("nack", f"{RED}Error: NWP initialization failed{OFF}\r\n"),
    ("short 10240", f"{RED}Error: Failed to receive all data, received only 10240 bytes{OFF}\r\n"),
])
def test_coprocessor_refusal_and_short_data_fail_create(dev, fault, expected):
    d, shell = dev.d, dev.shell
    d.coprocessor(f"backup fault {fault}")
    out = run(shell, "crypto_backup create")
    assert expected in out and out.endswith(f"{RED}Error: Failed to create to {PATH}{OFF}\r\nRET: 1\r\n"), out
    assert run(shell, f"storage stat {PATH}") == "Storage error: file/dir not exist\r\n"


def test_second_shell_is_refused_while_an_operation_runs(dev):
    d, shell = dev.d, dev.shell
    # A silent co-processor holds the first operation for its 15 s wait.
    d.coprocessor("backup fault silent")
    at = shell.start("crypto_backup verify")
    wait_until(lambda: coprocessor_logged(d, "left unanswered"), 30, "the first operation's NwpInit")
    other = Shell(dev.port)
    try:
        out = other.run("crypto_backup verify", timeout=timeout()).decode()
        assert out == f"{RED}Error: Another crypto_backup operation is running{OFF}\r\nRET: 1\r\n", out
    finally:
        other.close()
    out = shell.finish(at, timeout=timeout()).decode()
    assert out == (f"{RED}Error: NWP initialization timeout{OFF}\r\n{RED}Error: Failed to read user data{OFF}"
                   "\r\nRET: 1\r\n"), out
    # The next operation runs.
    out = run(shell, "crypto_backup verify")
    assert "RET: 1" in out and "Error: Failed to read data from file" in out, out


def backup_message(cmd, size):
    body = cmd.to_bytes(4, "little") + bytes(4) + size.to_bytes(4, "little") + bytes(range(256)) * 2
    return body.hex()


def test_malformed_and_late_messages_are_dropped(dev):
    d, shell = dev.d, dev.shell
    # The device opens its backup channel with its first operation (tests of this module may run
    # in other workers, each with a device of its own).
    assert run(shell, "crypto_backup create").endswith("RET: 0\r\n")
    assert run(shell, "crypto_backup remove Yes").endswith("RET: 0\r\n")
    cases = [
        (backup_message(0, 600), "Rejected read of 600 bytes"),  # a size beyond the message
        ("0500000000", "Rejected message of 5 bytes"),
        (backup_message(9, 0), "Rejected command 9"),
    ]
    for payload, logged in cases:
        d.coprocessor(f"send 6 {payload}")
        d.wait_for(logged, timeout=10)
    # A Read that arrives with no operation running finds no session.
    d.coprocessor(f"send 6 {backup_message(0, 512)}")
    assert run(shell, "echo alive").startswith("alive"), "the device must keep running"
    out = run(shell, "crypto_backup create")
    assert out.endswith("RET: 0\r\n"), out
    run(shell, "crypto_backup remove Yes")
