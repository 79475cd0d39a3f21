import pytest

from device import Device


@pytest.fixture
def device_factory(tmp_path):
    devices = []

    def make(name="device", args=()):
        d = Device(tmp_path / name, args)
        devices.append(d)
        return d

    yield make
    for d in devices:
        d.stop()
