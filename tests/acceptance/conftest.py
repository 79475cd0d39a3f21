import pytest

from device import Device


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: runs alone on the host (tools/test runs these in a pass of their own after the "
                   "parallel one): the test holds the device to a rate or a time window of fixed figures, or "
                   "checks a screen that lasts a fixed time, which devices of other tests beside it would "
                   "stretch or let pass unseen")
    config.addinivalue_line(
        "markers", "slow: takes minutes; a parallel run starts it first so that it does not end the run alone")


def pytest_collection_modifyitems(config, items):
    # Stable: the rest keep their order.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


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
