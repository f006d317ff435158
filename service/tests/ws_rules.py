"""Drives the signalling endpoint with an independent WebSocket client (python3-websockets) and with
hand-made frames for what no correct client would send.

ws_rules.py PORT CA_FILE HOST_SESSION CLIENT_SESSION HOST_PEER

Prints one line per case, "ok NAME" or "FAIL NAME: why", and exits 0 when every case held.
Each case has its own time limit; the whole run stops by itself.
"""
import asyncio
import json
import os
import socket
import ssl
import struct
import sys

import websockets

LIMIT = 10


def tls_context(ca):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = False
    return ctx


def path(session, role="client"):
    return "/?session_id=%s&role=%s&version=1&build=150-47&sdk_version=327680" % (session, role)


def raw_upgrade(port, ca, target, version="HTTP/1.1", extra=None, drop=()):
    """Returns (status code, socket) after a hand-written upgrade request."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    sock = tls_context(ca).wrap_socket(sock, server_hostname="localhost")
    headers = {
        "Host": "localhost:%d" % port,
        "Upgrade": "websocket",
        "Connection": "Upgrade",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version": "13",
    }
    headers.update(extra or {})
    for name in drop:
        headers.pop(name, None)
    request = "GET %s %s\r\n" % (target, version)
    request += "".join("%s: %s\r\n" % item for item in headers.items()) + "\r\n"
    sock.sendall(request.encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    line = answer.split(b"\r\n", 1)[0].split()
    return (int(line[1]) if len(line) > 1 else 0), sock


def frame(opcode, payload, fin=True, mask=True, rsv=0):
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    length = len(payload)
    bit = 0x80 if mask else 0
    if length < 126:
        head += bytes([bit | length])
    elif length < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", length)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", length)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def closed_by_server(sock):
    """The close code the server sent (0 for a bare hang-up), or None while it keeps talking."""
    data = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, TimeoutError):
        return None
    except (ConnectionError, ssl.SSLError):
        pass
    # Frames from the server are unmasked; find the close frame, if any.
    while len(data) >= 2:
        opcode, length = data[0] & 0x0F, data[1] & 0x7F
        start = 2
        if length == 126:
            length, start = struct.unpack("!H", data[2:4])[0], 4
        if opcode == 8:
            body = data[start:start + length]
            return struct.unpack("!H", body[:2])[0] if len(body) >= 2 else 0
        data = data[start + length:]
    return 0


def bad_frame_case(port, ca, session, data, codes):
    status, sock = raw_upgrade(port, ca, path(session))
    if status != 101:
        return "upgrade answered %d" % status
    sock.sendall(data)
    code = closed_by_server(sock)
    sock.close()
    if code is None:
        return "still open"
    if code not in codes:
        return "closed with %d" % code
    return None


async def relay_case(port, ca, host_session, client_session, host_peer, fragments, expect_relay):
    ctx = tls_context(ca)
    url = "wss://127.0.0.1:%d" % port
    async with websockets.connect(url + path(host_session, "host"), ssl=ctx, compression=None) as host:
        await host.send(json.dumps({"version": 1, "action": "conn_update", "payload": {"mode": "game"}}))
        async with websockets.connect(url + path(client_session), ssl=ctx, compression=None) as client:
            # the pong comes after the service has taken in the conn_update
            await asyncio.wait_for(await host.ping(), LIMIT)
            await client.send(fragments)
            if expect_relay:
                text = await asyncio.wait_for(host.recv(), LIMIT)
                relayed = json.loads(text)
                if relayed["action"] != "offer_relay" or relayed["payload"]["data"]["blob"] != expect_relay:
                    return "relayed %s" % text[:80]
            else:
                text = await asyncio.wait_for(client.recv(), LIMIT)
                if json.loads(text)["payload"].get("reason") != "INVALID_MSG":
                    return "answered %s" % text[:80]
                try:
                    await asyncio.wait_for(client.recv(), LIMIT)
                    return "kept open"
                except websockets.ConnectionClosed:
                    pass
    return None


def offer_fragments(host_peer, blob, pieces):
    text = json.dumps({"version": 1, "action": "offer",
                       "payload": {"to": host_peer, "attempt_id": "att-frag", "data": {"blob": blob}}})
    step = len(text) // pieces + 1
    return [text[i:i + step] for i in range(0, len(text), step)]


def main():
    port, ca, host_session, client_session, host_peer = sys.argv[1:6]
    port = int(port)
    results = []

    def check(name, outcome):
        results.append(outcome is None)
        print(("ok %s" % name) if outcome is None else ("FAIL %s: %s" % (name, outcome)), flush=True)

    def upgrade_status(target, **kw):
        status, sock = raw_upgrade(port, ca, target, **kw)
        sock.close()
        return status

    # Upgrades: only RFC 6455 version 13 over HTTP/1.1 with "Connection: Upgrade", a token session.
    upgrades = [
        ("upgrade accepted", path(client_session), {}, 101),
        ("connection list names upgrade", path(client_session), {"extra": {"Connection": "keep-alive, Upgrade"}}, 101),
        ("version 8 refused", path(client_session), {"extra": {"Sec-WebSocket-Version": "8"}}, None),
        ("no Connection: Upgrade refused", path(client_session), {"extra": {"Connection": "keep-alive"}}, None),
        ("session with NUL refused", path(client_session + "%00"), {}, None),
        ("session with a space refused", path(client_session + "%20x"), {}, None),
        ("session with a quote refused", path(client_session + "%22"), {}, None),
        ("HTTP/1.0 upgrade refused", path(client_session), {"version": "HTTP/1.0"}, None),
        ("lower-case HTTP version refused", path(client_session), {"version": "http/1.1"}, None),
    ]
    for name, target, kw, wanted in upgrades:
        status = upgrade_status(target, **kw)
        ok = status == 101 if wanted == 101 else status != 101  # a refusal or a hang-up
        check(name, None if ok else "answered %d" % status)

    # Frames no client may send: the server hangs up (protocol error 1002, bad data 1007).
    bad = [
        ("reserved bit refused", frame(1, b'{"version":1}', rsv=4), (0, 1002)),
        ("control frame over 125 bytes refused", frame(9, b"p" * 126), (0, 1002)),
        ("fragmented control frame refused", frame(9, b"p", fin=False), (0, 1002)),
        ("invalid UTF-8 refused", frame(1, b'{"a":"\xff\xfe"}'), (0, 1002, 1007)),
        ("continuation without a start refused", frame(0, b"x"), (0, 1002)),
    ]
    for name, data, codes in bad:
        check(name, bad_frame_case(port, ca, client_session, data, codes))

    # Not refused by libwebsockets 4.1.6, which does not check the mask bit of client frames and
    # does not tell its user whether a frame was masked; listed so that a newer library shows up here.
    gaps = [
        ("unmasked frame", lambda: bad_frame_case(port, ca, client_session,
                                                  frame(1, b'{"version":1}', mask=False), (0, 1002))),
    ]
    for name, run in gaps:
        outcome = run()
        print("gap %s: %s" % (name, "now refused" if outcome is None else outcome), flush=True)

    loop = asyncio.new_event_loop()
    blob = "b" * 3000
    check("fragments reassembled", loop.run_until_complete(
        relay_case(port, ca, host_session, client_session, host_peer, offer_fragments(host_peer, blob, 5), blob)))
    big = "c" * 6000
    check("fragments over the message limit refused", loop.run_until_complete(
        relay_case(port, ca, host_session, client_session, host_peer, offer_fragments(host_peer, big * 3, 4), None)))
    print("%d passed, %d failed" % (results.count(True), results.count(False)), flush=True)
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
