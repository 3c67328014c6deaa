#!/usr/bin/env python3
"""Writes the seed corpus of every harness into tests/fuzz/corpus/<harness>/ (run from anywhere).

The seeds are the examples of each format that the unit tests and the formats' own descriptions
use, in the input layout each harness's header comment gives. Re-running it rewrites these seeds
and leaves every other corpus file (minimised findings among them) alone.
"""
import base64
import json
import os
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def fixed_public_key(seed):
    """The public key of the harnesses' fixed_key_pair(seed)."""
    secret = bytes((seed * 31 + i * 7 + 1) & 0xFF for i in range(32))
    public = X25519PrivateKey.from_private_bytes(secret).public_key()
    return public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


OWN_KEY = base64.b64encode(fixed_public_key(1)).decode()
PEER_KEY = base64.b64encode(fixed_public_key(5)).decode()
OTHER_KEY = base64.b64encode(fixed_public_key(6)).decode()


def u16(value):
    return struct.pack(">H", value)


def checksum(data, total=0):
    if len(data) % 2:
        data += b"\0"
    for i in range(0, len(data), 2):
        total += (data[i] << 8) | data[i + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def ipv4(protocol, source, destination, payload, header_words=5, identification=0x1234, flags=0x4000):
    options = b"\x01" * (4 * (header_words - 5))
    header = bytearray(struct.pack(">BBHHHBBH4s4s", 0x40 | header_words, 0, 4 * header_words + len(payload),
                                   identification, flags, 64, protocol, 0, bytes(source), bytes(destination)) + options)
    header[10:12] = u16(checksum(bytes(header)))
    return bytes(header) + payload


def dns_query(name, qtype=1, qclass=1, ident=0x1234, qdcount=1):
    labels = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".") if label)
    return struct.pack(">HHHHHH", ident, 0, qdcount, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", qtype, qclass)


def udp(source_port, destination_port, payload):
    return struct.pack(">HHHH", source_port, destination_port, 8 + len(payload), 0) + payload


def tcp_segment(seq, ack, flags, payload, options=b"\x01\x01\x08\x0a" + bytes(range(8)), window=501,
                identification=0x1234, source=(10, 77, 0, 1), destination=(10, 77, 0, 2)):
    header = bytearray(struct.pack(">HHIIBBHHH", 40000, 5201, seq & 0xFFFFFFFF, ack, (5 + len(options) // 4) << 4,
                                   flags, window, 0, 0) + options)
    pseudo = bytes(source) + bytes(destination) + struct.pack(">BBH", 0, 6, len(header) + len(payload))
    header[16:18] = u16(checksum(pseudo + bytes(header) + payload))
    return ipv4(6, source, destination, bytes(header) + payload, identification=identification)


def stun_answer(attributes, transaction=bytes(range(1, 13)), kind=0x0101):
    body = b"".join(struct.pack(">HH", t, len(v)) + v + b"\0" * (-len(v) % 4) for t, v in attributes)
    return struct.pack(">HH", kind, len(body)) + b"\x21\x12\xa4\x42" + transaction + body


def record(**fields):
    base = {"private_key_base64": base64.b64encode(bytes(32)).decode(), "public_key": OWN_KEY,
            "network_name": None, "network_password": None, "signaling_server_url": "https://my.vizara-vez.net",
            "routes": [], "device_name": None, "udp_relay_server": "edge.vizara-vez.net:51821", "mtu": None,
            "auto_start": False, "auto_connect": False}
    base.update(fields)
    return json.dumps(base, separators=(",", ":")).encode()


ROUTE = {"vpn_ip": "10.0.0.2", "peer_id": "0123abcd-89ab-4def-8123-456789abcdef", "pub_key": PEER_KEY,
         "endpoint": "192.0.2.7:51820"}


def peer(vpn_ip, key=PEER_KEY, public="203.0.113.20:40000", private="192.168.1.30:51820", name="desk"):
    return {"publicKey": key, "vpnIp": vpn_ip, "publicEndpoint": public, "privateEndpoint": private,
            "deviceName": name}


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


def item(kind, source, payload):
    return bytes([kind, source]) + u16(len(payload)) + payload


SEEDS = {
    "vpn_ip": {
        "quad": b"10.0.0.5", "zero": b"0.0.0.0", "broadcast": b"255.255.255.255", "octet_256": b"10.0.0.256",
        "leading_zero": b"01.2.3.4", "nul_then_text": b"10.0.0.1\0junk", "port": b"10.0.0.1:51820",
    },
    "peer_id": {
        "hyphenated": b"0123abcd-89ab-4def-8123-456789abcdef", "upper": b"0123ABCD-89AB-4DEF-8123-456789ABCDEF",
        "bare": b"0123abcd89ab4def8123456789abcdef", "braced": b"{0123abcd-89ab-4def-8123-456789abcdef}",
        "urn": b"urn:uuid:0123abcd-89ab-4def-8123-456789abcdef", "bad_group": b"0123abcd-89ab4-def-8123-456789abcdef",
    },
    "base64": {
        "key": OWN_KEY.encode(), "empty": b"", "one_byte": b"YQ==", "no_fill": b"YQ", "stray_bits": b"YR==",
        "blank": b"YQ== ", "url_alphabet": b"-_8=",
    },
    "socket_address": {
        "v4": b"192.168.1.100:51820", "v6": b"[2001:db8::1]:51820", "scope": b"[fe80::1%2]:5353",
        "port_zero": b"10.0.0.1:0", "port_too_big": b"1.2.3.4:65536", "no_port": b"192.0.2.1",
        "nul": b"192.0.2.1:5\x001", "blank": b" 192.0.2.1:51820",
    },
    "server_url": {
        "builtin": b"https://my.vizara-vez.net", "port_path_query": b"http://127.0.0.2:8080/api?x=1",
        "v6": b"wss://[::1]:443/ws", "user": b"https://user@host", "fragment": b"http://host#frag",
        "upper_scheme": b"HTTPS://Example.COM/", "port_zero": b"http://h:0",
        "blank_path": b"http://h/a b",
    },
    "websocket_url": {
        "https": b"https://my.vizara-vez.net\ntoken-123", "http_slash": b"http://192.0.2.1:8080/\nab+c/=&x y",
        "already_ws": b"wss://h/\n", "in_path": b"http://h/http://x\nt", "upper": b"HTTP://h\n%",
    },
    "env_file": {
        "sample": b"# settings\nSIGNALING_SERVER_URL=https://my.vizara-vez.net\nUDP_RELAY_SERVER = \"edge:51821\"\r\n"
                  b"VITE_SIGNALING_URL='x'\nPATH=/tmp\nno equals\n=value\nHOSTNAME=a#b\n",
        "nul": b"COMPUTERNAME=pc\0x\n", "quotes": b"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=\"'--flag'\"\n",
    },
    "log_trim": {
        "three_of_five": b"\x02one\ntwo\r\nthree\nfour\nfive\n", "no_final_feed": b"\x00a\nb\r", "short": b"\x0fa\nb\n",
        "not_utf8": b"\x00\xff\xfe\n\n\n", "crlf": b"\x01a\r\nb\r\nc\r\n",
    },
    "version_text": {
        "release": b"1.0.28\n1.0.28-rc.1+build.5", "pre": b"1.0.0-alpha\n1.0.0-alpha.1", "numeric": b"1.0.0-2\n1.0.0-10",
        "build_only": b"1.0.0+001\n1.0.0", "leading_zero": b"01.0.0\n1.0.0-01", "big": b"18446744073709551615.0.0\n1.2",
    },
    "autostart_entry": {
        "plain": b"/opt/vizara-vez/bin/vizara-vez", "blanks": b"/opt/VIZARA VEZ/vizara vez",
        "specials": b"/tmp/a\"b`c$d\\e%f%%g", "line_break": b"/tmp/a\nb\tc\r",
        "entry": b"[Desktop Entry]\nType=Application\nExec=\"/opt/v\" --minimized\nHidden=true\n",
        "leading_blank": b" /x",
    },
    "page_path": {
        "root": b"/", "start": b"/index.html", "script": b"/assets/index-e0e7f8c8.js", "style": b"/assets/index-b4adbed7.css/",
        "route": b"/peers", "query": b"/settings?x#y", "escaped": b"/%69ndex.html", "dots": b"/../index", "bad_escape": b"/%zz%4",
    },
    "navigation": {
        "start": b"\x00vez://app/index.html", "site_clicked": b"\x01https://example.com/docs", "upper": b"\x00VEZ://app#x",
        "no_host": b"\x01http://", "other_host": b"\x00vez://app.evil/", "port": b"\x00vez://app:80/", "file": b"\x01file:///etc",
        "user": b"\x00vez://user@app/",
    },
    "bridge_call": {
        "status": b'{"name":"get_status","argsJson":"{}"}',
        "mtu": b'{"name":"update_mtu","argsJson":"{\\"mtu\\":1400}"}',
        "join": b'{"name":"join_network","argsJson":"{\\"networkName\\":\\"office\\",\\"password\\":\\"p w\\"}"}',
        "not_object_args": b'{"name":"x","argsJson":"[1]"}', "no_name": b'{"argsJson":"{}"}', "array": b"[]",
        "args_trailing": b'{"name":"x","argsJson":"{} x"}', "bad_utf8_name": b'{"name":"\\udc00","argsJson":"{}"}',
    },
    "config_record": {
        "fresh": record(), "routes": record(routes=[ROUTE], mtu=1400, network_name="office", network_password=" pw "),
        "array_form": compact([base64.b64encode(bytes(32)).decode(), OWN_KEY, None, None, "https://s", [], None, None, None]),
        "duplicate": b'{"private_key_base64":"k","private_key_base64":"k","public_key":"","routes":[]}',
        "missing_routes": b'{"private_key_base64":"","public_key":""}',
        "mtu_float": b'{"private_key_base64":"","public_key":"","routes":[],"mtu":1.5}',
        "unknown_key": b'{"private_key_base64":"","public_key":"","routes":[],"future":{"a":[1,2.5e3,null]}}',
        "escapes": b'{"\\u0070rivate_key_base64":"\\u00e9\\ud83d\\ude00","public_key":"","routes":[]}',
        "peer_id_forms": record(routes=[dict(ROUTE, peer_id="{0123ABCD-89AB-4DEF-8123-456789ABCDEF}", endpoint=None)]),
        "local_server": record(signaling_server_url="http://127.0.0.1:8080", udp_relay_server=None),
        "trailing": record() + b" \t\r\n x",
    },
    "config_file": {
        "plain_json": b"\x00" + record(), "blank_then_json": b"\x00\n\t " + record(routes=[ROUTE]),
        "form_feed": b"\x00\x0c" + record(), "blanks_only": b"\x00   ", "empty": b"\x00", "blob": b"\x00\x01" + bytes(60),
        "intact": b"\x01\x00\x00\x00\x00" + record(routes=[ROUTE]), "cut": b"\x01\x01\x00\x30\x00" + record(),
        "changed": b"\x01\x02\x00\x40\x80" + record(), "lengthened": b"\x01\x03\x00\x00\x7b" + record(),
        "foreign": b"\x02" + record(network_name="office"),
    },
    "command_surface": {
        "settings": b"\x00\nupdate_mtu {\"mtu\":1400}\nget_mtu\nupdate_device_name {\"name\":\"desk\"}\nget_my_device_name\n"
                    b"update_udp_relay_server {\"server\":null}\nget_udp_relay_server\nupdate_signaling_url {\"url\":\"https://s\"}\n"
                    b"update_auto_connect_setting {\"enable\":true}\nget_auto_connect_setting\nload_config\n",
        "refusals": b"\x02\nupdate_mtu {\"mtu\":65536}\nupdate_mtu {\"mtu\":-1}\nupdate_mtu {\"mtu\":\"1400\"}\n"
                    b"update_mtu {\"mtu\":1400.5}\nupdate_auto_start_setting {\"enable\":\"yes\"}\n"
                    b"update_signaling_url {\"url\":null}\nupdate_udp_relay_server {\"server\":5}\nGet_Status\nget_status \n",
        "session": b"\x03\nget_status\nadd_peer {\"publicKey\":\"" + PEER_KEY.encode() + b"\",\"vpnIp\":\"10.0.0.2\",\"endpoint\":\"192.0.2.7:51820\"}\n"
                   b"list_peers\nadd_peer {\"publicKey\":\"k\",\"vpnIp\":\"10.0.0.256\",\"endpoint\":\"x\"}\n"
                   b"add_peer {\"publicKey\":\"" + PEER_KEY.encode() + b"\",\"vpnIp\":\"10.0.0.3\",\"endpoint\":\"192.0.2.1\"}\n"
                   b"stop_vpn\nstop_vpn\nlist_peers\n",
        "async": b"\x00\njoin_network {\"networkName\":\"lab\",\"password\":\"pw\"}\njoin_network {\"password\":\"pw\"}\nsync_peers\n"
                 b"get_public_endpoint\nget_nat_info\nget_app_version\nget_auto_start_setting\n"
                 b"update_auto_start_setting {\"enable\":true}\nupdate_auto_start_setting {\"enable\":false}\n",
    },
    "server_answer": {
        "join": b"\x00" + u16(200) + compact({"vpnIp": "10.77.0.1", "deviceName": "me", "accessToken": "a", "refreshToken": "r",
                                               "udpRelayEndpoint": "relay:51821",
                                               "peers": [peer("10.77.0.2"), peer("10.77.0.1", key=OWN_KEY), 7,
                                                         peer("10.77.0.3", key="not base64", name=None),
                                                         peer("10.77.0.4", key="", public="203.0.113.7:40001")]}),
        "join_missing_ip": b"\x00" + u16(201) + b'{"peers":[]}', "join_bom": b"\x00" + u16(200) + b'\xef\xbb\xbf{"vpnIp":"10.0.0.1"}',
        "join_refused": b"\x00" + u16(403) + b'{"message":"Invalid network password"}',
        "join_server_error": b"\x00" + u16(503) + b"oops",
        "sync": b"\x01" + u16(200) + compact({"peers": [peer("10.77.0.2"), peer("10.0.0.50", key=OTHER_KEY), {"vpnIp": 5}]}),
        "sync_empty": b"\x01" + u16(200) + b'{"peers":[]}',
        "refusal_full": b'\x02{"message":"Network is full (max 253 peers)"}',
        "refusal_list": b'\x02{"message":["name too long","password too short",3]}',
        "refusal_blocked": b'\x02{"message":"You are blocked from the network"}', "refusal_text": b"\x02<html>",
        "refusal_nul": b'\x02{"message":"Network not found"}\x00x',
        "bodies": b"\x03desk\noffice\np\"w\\\n192.168.1.20:51820\n203.0.113.7:40000\n" + OWN_KEY.encode(),
        "bodies_bad_utf8": b"\x03\xff\n\xc3\n\n\n\n",
    },
    "server_event": {
        "all_types": b"\n".join([
            compact({"type": "connected"}), compact({"type": "heartbeat_ack"}),
            compact({"type": "peer_joined", "peer": peer("10.77.0.2")}),
            compact(dict(peer("10.77.0.3", key=OTHER_KEY), type="peer_updated")),
            compact({"type": "peer_left", "peer": {"vpnIp": "10.77.0.2"}}),
            compact({"type": "peer_left", "vpnIp": "", "publicKey": OTHER_KEY}),
            compact({"type": "peers_sync", "peers": [peer("10.77.0.4"), peer("10.77.0.1", key=OWN_KEY)]}),
            compact({"type": "blocked", "message": "Bye"}), compact({"type": "peer_joined", "peer": peer("10.77.0.9")}),
        ]),
        "odd": b"\n".join([
            b'{"type":"connected"} x', b'{"type":7}', b'[{"type":"blocked"}]', b'{"type":"Blocked"}',
            b'{"type":"peers_sync","peers":{"0":{}}}', b'{"type":"peer_left","peer":null,"vpnIp":"10.0.0.50"}',
            b'{"type":"peer_joined","peer":{"publicKey":"","vpnIp":"10.77.0.5","publicEndpoint":"1.2.3.4:5"}}',
            b'{"type":"peer_left","publicKey":["AAAA"]}', b'{"type":"blocked","message":42}',
        ]),
    },
    "stun_answer": {
        "xor": stun_answer([(0x0020, b"\x00\x01\xe3\xfa\x5e\x12\xa4\x43")]),
        "mapped_first": stun_answer([(0x0001, b"\x00\x01\x13\x88\xc6\x33\x64\x07"), (0x0020, b"\x00\x01\xe3\xfa\x5e\x12\xa4\x43")]),
        "family_v6": stun_answer([(0x0020, b"\x00\x02\xe3\xfa" + bytes(16))]),
        "short_then_mapped": stun_answer([(0x0020, b"\x00\x01\xe3\xfa\x5e\x12\xa4"), (0x0001, b"\x00\x01\x13\x88\xc6\x33\x64\x07")]),
        "odd_length": stun_answer([(0x8022, b"abcde"), (0x0020, b"\x00\x01\xe3\xfa\x5e\x12\xa4\x43")]),
        "past_end": stun_answer([(0x0020, b"\x00\x01\xe3\xfa\x5e\x12\xa4\x43")])[:-2],
        "error_response": stun_answer([(0x0020, b"\x00\x01\xe3\xfa\x5e\x12\xa4\x43")], kind=0x0111),
        "request": b"\x00\x01\x00\x00\x21\x12\xa4\x42" + bytes(range(12)),
    },
    "local_name_query": {
        "mdns": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5353, dns_query("laptop.local"))),
        "llmnr": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 252), udp(49152, 5355, dns_query("my-desk"))),
        "twice_local": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5353, dns_query("a.b.local.local", qclass=0x8001))),
        "upper_local": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5353, dns_query("laptop.LOCAL"))),
        "aaaa": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5353, dns_query("laptop", qtype=28))),
        "pointer": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5353, dns_query("x")[:12] + b"\xc0\x0c\x00\x01\x00\x01")),
        "options": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5355, dns_query("\u00fcber")), header_words=6),
        "other_port": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5354, dns_query("laptop"))),
        "long_label": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5353, dns_query("a" * 100))),
        "no_questions": ipv4(17, (10, 77, 0, 1), (224, 0, 0, 251), udp(5353, 5353, dns_query("laptop", qdcount=0))),
    },
    "encrypted_datagram": {
        "packet_direct": b"\x00" + item(0x11, 2, ipv4(1, (10, 0, 0, 2), (10, 0, 0, 1), b"\x08\x00\x00\x00" + bytes(8))),
        "keepalive_relayed": b"\x01" + item(5, 0, b"") + item(5, 2, b"") + item(5, 1, b""),
        "no_relay_port": b"\x00" + item(5, 1, b"") + item(1, 3, b"x"),
        "tampered": b"\x00" + item(2, 2, b"\x00\x50\x01hello") + item(2, 2, b"\x00\x05\x80hello") + item(2, 2, b"\x00\x28\x01hi"),
        "stranger": b"\x00" + item(3, 2, b"\x01"),
        "own_forms": b"\x00" + item(4, 0, b"") + item(4, 2, bytes(12)) + item(4, 3, bytes(40)),
        "raw": b"\x00" + item(0, 2, bytes(75)) + item(0, 2, bytes(76)) + item(0, 2, bytes(92)),
        "other_source_packet": b"\x00" + item(1, 2, ipv4(1, (10, 0, 0, 9), (10, 0, 0, 1), bytes(12))),
    },
    "tcp_offload": {
        "cut": b"\x00" + u16(1000) + u16(20) + u16(16) + b"\x01" + tcp_segment(0xFFFFF000, 0x01020304, 0x18, bytes(range(256)) * 12),
        "cut_fin": b"\x00" + u16(100) + u16(0) + u16(0) + b"\x00" + tcp_segment(7, 9, 0x99, bytes(250)),
        "join_two": b"\x01\x00" + u16(len(tcp_segment(1, 9, 0x10, bytes(100)))) + tcp_segment(1, 9, 0x10, bytes(100))
                    + u16(len(tcp_segment(101, 9, 0x18, bytes(60), identification=0x1235)))
                    + tcp_segment(101, 9, 0x18, bytes(60), identification=0x1235),
        "stream": b"\x02" + bytes([8]) + u16(1448) + u16(1000) + b"\x00" + tcp_segment(0xFFFFF000, 0x01020304, 0x10, b"")[:52],
        "stream_changed": b"\x02" + bytes([4]) + u16(500) + u16(500) + b"\x02" + b"\x01\x01\x02" + b"\x02\x30\x01"
                          + tcp_segment(5, 6, 0x10, b"")[:52],
    },
}


def main():
    for harness, seeds in SEEDS.items():
        folder = os.path.join(CORPUS, harness)
        os.makedirs(folder, exist_ok=True)
        for name, content in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as out:
                out.write(content)


if __name__ == "__main__":
    main()
