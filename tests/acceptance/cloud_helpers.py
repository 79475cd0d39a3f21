"""The cloud side of the device's MQTT client, as the cloud tests build it:
keys and certificates made with openssl, a Mosquitto broker on 127.0.0.1
(TLS 1.3 only, a client certificate required) that the device reaches
through the Wi-Fi network as mqtt.kivo.example:8883, a paho MQTT 5 client
playing the cloud, and a relay that records what the device sends."""
import json
import os
import pwd
import select
import signal
import socket
import ssl
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from device import load_factor, wait_until
from test_wifi import HOME, card, seeded_device, settings_json

BROKER_HOST = "mqtt.kivo.example"
CA_BUNDLE = "/ext/apps_assets/ca/cacert.pem"
CUSTOM_ASSETS = "/ext/apps_assets/mqtt_client"
MQTT_SETTINGS = "/ext/apps_data/mqtt_client/config.json"
SESSION_FILE = "/ext/apps_data/mqtt_client/session.json"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    """A root CA; the broker's certificate for mqtt.kivo.example it signed;
    an issuer for devices it signed, and the device's key and certificate
    from that issuer; and a second, untrusted root with a broker
    certificate of the same name."""

    def __init__(self, folder):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self._root("ca", "Kivo Test Root")
        self._root("rogue", "Somebody Else")
        self._leaf("broker", "ca", BROKER_HOST, server=True)
        self._leaf("rogue-broker", "rogue", BROKER_HOST, server=True)
        self._leaf("issuer", "ca", "Kivo Device Issuer", ca=True)
        self._leaf("device", "issuer", "kivobox-device")
        self._leaf("custom-device", "issuer", "kivobox-custom")

    def path(self, name):
        return os.path.join(self.folder, name)

    def _key(self, name):
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f"{name}.key", cwd=self.folder)

    def _root(self, name, subject):
        self._key(name)
        openssl("req", "-x509", "-new", "-key", f"{name}.key", "-subj", f"/CN={subject}", "-days", "30",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-out", f"{name}.crt", cwd=self.folder)

    def _leaf(self, name, issuer, subject, server=False, ca=False):
        self._key(name)
        openssl("req", "-new", "-key", f"{name}.key", "-subj", f"/CN={subject}", "-out", f"{name}.csr",
                cwd=self.folder)
        ext = os.path.join(self.folder, f"{name}.ext")
        with open(ext, "w") as f:
            if ca:
                f.write("basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n")
            elif server:
                f.write(f"subjectAltName=DNS:{subject}\nextendedKeyUsage=serverAuth\n")
            else:
                f.write("extendedKeyUsage=clientAuth\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey", f"{issuer}.key",
                "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", f"{name}.crt", cwd=self.folder)

    def install_device_keys(self, state_dir):
        """The co-processor simulator's key storage: the device key and
        certificate in slot 1, the issuer's certificate in slot 0."""
        for src, dst in (("device.key", "tls-slot1.key"), ("device.crt", "tls-slot1.crt"),
                         ("issuer.crt", "tls-slot0.crt")):
            with open(self.path(src), "rb") as f, open(os.path.join(state_dir, dst), "wb") as out:
                out.write(f.read())


class Broker:
    """Mosquitto on two ports of 127.0.0.1: `port` for the device (TLS 1.3
    only, a certificate of the root CA required) and `cloud_port` (plain)
    for the test's cloud client. Extra lines go into the TLS listener."""

    def __init__(self, folder, pki, cert="broker", tls_lines=(), port=None, cloud_port=None):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.port = port or free_port()
        self.cloud_port = cloud_port or free_port()
        self.log_path = os.path.join(self.folder, "mosquitto.log")
        self.conf = os.path.join(self.folder, "mosquitto.conf")
        lines = [
            # Started as root it would switch to the user "mosquitto", who
            # cannot read the test's files.
            *(["user " + pwd.getpwuid(os.geteuid()).pw_name] if os.geteuid() == 0 else []),
            "per_listener_settings false",
            "allow_anonymous true",
            "persistence false",
            "log_dest file " + self.log_path,
            "log_type all",
            "connection_messages true",
            # Small packets go out at once, as a cloud broker's would.
            "set_tcp_nodelay true",
            f"listener {self.cloud_port} 127.0.0.1",
            f"listener {self.port} 127.0.0.1",
            "cafile " + pki.path("ca.crt"),
            "certfile " + pki.path(f"{cert}.crt"),
            "keyfile " + pki.path(f"{cert}.key"),
            "require_certificate true",
            "tls_version tlsv1.3",
            *tls_lines,
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def listening():
            assert self.proc.poll() is None, "mosquitto ended:\n" + self.log()
            for port in (self.port, self.cloud_port):
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) != 0:
                        return False
            return True

        wait_until(listening, 10, "mosquitto listening")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def device_connections(self):
        """The broker's "New client connected" lines for device clients."""
        return [line for line in self.log().splitlines()
                if "New client connected" in line and "KivoBox device" in line]


class Cloud:
    """The cloud: a paho MQTT 5 client on the broker's plain port. It hands
    out a PIN when the device asks, sends the link token when told, sends
    HTTP requests and stream requests, and keeps every message it gets."""

    def __init__(self, broker, pin="4711", expires_at=1893456000):
        self.pin = pin  # None: a PIN request is left unanswered
        self.pin_delay = 0.0  # seconds before the PIN goes out
        self.expires_at = expires_at
        self.messages = []
        self.serials = []
        self._lock = threading.Condition()
        self.client = mqtt.Client(client_id="cloud", protocol=mqtt.MQTTv5)
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", broker.cloud_port)
        self.client.loop_start()
        self._subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: self._subscribed.set()
        self.client.subscribe([("devices/+/up/#", 2), ("sessions/#", 2), ("cloud/#", 2)])
        assert self._subscribed.wait(10), "the cloud's subscription"

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def _on_message(self, client, userdata, message):
        props = getattr(message, "properties", None)
        cor = getattr(props, "CorrelationData", None) if props else None
        entry = {"topic": message.topic, "payload": bytes(message.payload), "qos": message.qos,
                 "correlation": cor, "time": time.monotonic()}
        with self._lock:
            self.messages.append(entry)
            self._lock.notify_all()
        parts = message.topic.split("/")
        if len(parts) == 6 and parts[0] == "devices" and parts[2:] == ["up", "v1", "link", "request"]:
            self.serials.append(parts[1])
            if self.pin is None:
                return
            body = json.dumps({"code": self.pin, "expires_at": self.expires_at})
            # Never waited for on paho's own thread, which that would stall.
            threading.Timer(self.pin_delay, self.publish, args=(f"devices/{parts[1]}/down/v1/link/otp", body),
                            kwargs={"wait": False}).start()

    def publish(self, topic, payload, qos=2, response_topic=None, correlation=None, wait=True):
        props = None
        if response_topic is not None or correlation is not None:
            props = Properties(PacketTypes.PUBLISH)
            if response_topic is not None:
                props.ResponseTopic = response_topic
            if correlation is not None:
                props.CorrelationData = correlation
        info = self.client.publish(topic, payload, qos=qos, properties=props)
        if wait:
            info.wait_for_publish(10)

    def send_token(self, serial, session_id="s-1", token="tok-0123456789abcdef", email="ann@example.com",
                   user_id="u-42", **extra):
        body = {"session_id": session_id, "token": token, "email": email, "user_id": user_id}
        body.update(extra)
        body = {k: v for k, v in body.items() if v is not None}
        self.publish(f"devices/{serial}/down/v1/link/token", json.dumps(body))

    def wait_message(self, match, timeout=20.0, since=0):
        """The first message from index `since` on for which `match(entry)`
        holds."""
        end = time.monotonic() + timeout * load_factor()
        with self._lock:
            while True:
                for entry in self.messages[since:]:
                    if match(entry):
                        return entry
                left = end - time.monotonic()
                if left <= 0:
                    got = sorted({m["topic"] for m in self.messages[since:]})
                    raise AssertionError(f"no such message among {len(self.messages) - since} on: " + ", ".join(got))
                self._lock.wait(min(left, 0.25))

    def on_topic(self, topic, since=0):
        with self._lock:
            return [m for m in self.messages[since:] if m["topic"] == topic]

    def mark(self):
        with self._lock:
            return len(self.messages)


class Relay:
    """A TCP relay from a port of 127.0.0.1 to `target_port` that keeps the
    bytes the device sends on each connection; with `tls` it ends the
    device's TLS itself (TLS 1.3, a client certificate of the root CA
    required) and relays the plain MQTT."""

    def __init__(self, target_port, tls=None):
        self.target_port = target_port
        self.sent = []  # bytes from the device, one entry a connection
        self._tls = tls
        self._server = socket.socket()
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(4)
        self.port = self._server.getsockname()[1]
        self._running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._running = False
        self._server.close()

    def _accept(self):
        while self._running:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        index = len(self.sent)
        self.sent.append(b"")
        try:
            if self._tls:
                conn = self._tls.wrap_socket(conn, server_side=True)
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
        except (OSError, ssl.SSLError):
            conn.close()
            return
        try:
            while True:
                pending = conn.pending() if isinstance(conn, ssl.SSLSocket) else 0
                readable = [conn] if pending else select.select([conn, upstream], [], [], 1)[0]
                if not self._running:
                    return
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    if s is conn:
                        self.sent[index] += data
                        upstream.sendall(data)
                    else:
                        conn.sendall(data)
        except (OSError, ssl.SSLError):
            return
        finally:
            conn.close()
            upstream.close()


def tls_relay_context(pki):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(pki.path("broker.crt"), pki.path("broker.key"))
    context.load_verify_locations(pki.path("ca.crt"))
    context.verify_mode = ssl.CERT_REQUIRED
    return context


def varint(data, i):
    """An MQTT variable byte integer at `i`: its value and the index after it."""
    value, shift = 0, 0
    while True:
        value |= (data[i] & 0x7F) << shift
        shift += 7
        i += 1
        if not data[i - 1] & 0x80:
            return value, i


def connect_packet(data):
    """The CONNECT packet at the start of what a client sent: its user name
    and password (None when the flag is clear)."""
    assert data and data[0] == 0x10, data[:16]
    length, i = varint(data, 1)
    body = data[i:i + length]
    name_len = int.from_bytes(body[0:2], "big")
    p = 2 + name_len
    version, flags = body[p], body[p + 1]
    p += 4  # version, flags, keep-alive
    if version == 5:
        props_len, p = varint(body, p)
        p += props_len

    def text():
        nonlocal p
        n = int.from_bytes(body[p:p + 2], "big")
        value = body[p + 2:p + 2 + n]
        p += 2 + n
        return value

    client_id = text()
    assert not flags & 0x04, "no will"
    user = text() if flags & 0x80 else None
    password = text() if flags & 0x40 else None
    return {"client_id": client_id, "user": user, "password": password}


def cloud_device(device_factory, tmp_path, pki, broker_port, extra_args=(), ca="ca", access_points=(HOME,)):
    """A device on the home network whose Wi-Fi reaches the broker's port as
    mqtt.kivo.example:8883 (None: no such port), with the device keys in its co-processor and the
    root CA (or `ca`'s; None: no bundle) as its CA bundle."""
    mapped = ("--wifi-outbound", f"8883={broker_port}") if broker_port else ()
    d = seeded_device(device_factory, tmp_path, list(access_points), settings_json(),
                      args=("--wifi-name", BROKER_HOST, *mapped, *extra_args))
    pki.install_device_keys(d.state_dir)
    if ca:
        card("put", os.path.join(d.state_dir, "card.img"), pki.path(f"{ca}.crt"), CA_BUNDLE)
    return d


def put_card_file(d, tmp_path, dest, text):
    src = tmp_path / ("put-" + dest.replace("/", "_"))
    src.write_text(text) if isinstance(text, str) else src.write_bytes(text)
    card("put", os.path.join(d.state_dir, "card.img"), str(src), dest)
