"""An update server on loopback for the updater's tests and its benchmark: an
HTTPS server (Python's http.server with ssl, certificates made by openssl)
serving a folder under the name UPDATE_HOST, which the device reaches over
its Wi-Fi network (the simulator's name table and outbound port map), and a
device whose card holds the stored network, the server's CA and the
updater's settings."""
import functools
import http.server
import json
import os
import pathlib
import ssl
import threading

from device import Device
from test_network_tests import make_certificates
from test_update_stage import CARD_CONTENTS, card
from test_wifi import HOME, SETTINGS as WIFI_SETTINGS, settings_json

UPDATE_HOST = "updates.kivo.example"
CA_BUNDLE = "/ext/apps_assets/ca/cacert.pem"
UPDATER_SETTINGS = "/ext/apps_data/updater/settings.json"
DIRECTORY_PATH = "/kivobox-firmware/directory.json"
BUNDLE_PATH = "/kivobox-firmware/bundle.tar"


class _Quiet(http.server.SimpleHTTPRequestHandler):
    # HTTP/1.0 with Content-Length: what the device's client asks for.
    def log_message(self, *args):
        pass


class UpdateServer:
    """Serves `root` over HTTPS on a free loopback port until stopped."""

    def __init__(self, root, certificates):
        self.root = str(root)
        make_certificates(pathlib.Path(certificates), UPDATE_HOST)
        self.ca = os.path.join(str(certificates), "ca.pem")
        handler = functools.partial(_Quiet, directory=self.root)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(str(certificates), "server.pem"),
                                os.path.join(str(certificates), "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"https://{UPDATE_HOST}{path}"

    def local_url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def updater_settings(**values):
    return json.dumps({"version": 1, "values": values})


def update_device(folder, server, settings=None, env=None, port=None):
    """A device on the Wi-Fi network that reaches `server` as UPDATE_HOST:443
    (`port` in its place: another host port, e.g. one nobody listens on), with
    the server's CA and the updater's `settings` (a settings.json text) on its
    card. Not started."""
    os.makedirs(folder, exist_ok=True)
    image = os.path.join(str(folder), "card.img")
    card("create", image, "--size", str(320 << 20))
    card("put", image, CARD_CONTENTS, "/ext")
    wifi = os.path.join(str(folder), "wifi-settings.json")
    with open(wifi, "w") as f:
        f.write(settings_json())
    card("put", image, wifi, WIFI_SETTINGS)
    card("put", image, server.ca, CA_BUNDLE)
    if settings is not None:
        path = os.path.join(str(folder), "updater-settings.json")
        with open(path, "w") as f:
            f.write(settings)
        card("put", image, path, UPDATER_SETTINGS)
    with open(os.path.join(str(folder), "wifi-access-points.txt"), "w") as f:
        f.write(HOME + "\n")
    args = ["--wifi-name", UPDATE_HOST, "--wifi-outbound", f"443={port or server.port}"]
    return Device(folder, extra_args=args, env=env)
