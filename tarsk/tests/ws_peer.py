"""An independent WebSocket peer for the tarsk tests, built on python3-websockets.

server [--tls CERT KEY]   serves on 127.0.0.1, prints the port, and echoes; the texts "ping-me",
                          "fragment-me" and "close-me" ask for a ping, a fragmented message and a close.
client PORT ORIGIN        runs a conversation against a tarsk echo server (which echoes every frame,
                          fragments included, as a message of its own) and exits 0 when every answer
                          was right.
Both stop by themselves after 60 seconds.
"""
import asyncio
import ssl
import sys

import websockets

LIMIT = 60


async def handler(ws, path=None):
    try:
        async for message in ws:
            if message == "ping-me":
                waiter = await ws.ping(b"srv")
                await asyncio.wait_for(waiter, 5)
                await ws.send("pong-ok")
            elif message == "fragment-me":
                await ws.send(["ab", "cd", "ef"])
            elif message == "close-me":
                await ws.close(1001, "bye")
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass


async def serve(tls):
    context = None
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, compression=None,
                                ping_interval=None, max_size=1 << 24) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(LIMIT)


async def client(port, origin):
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (name, got[:80] if got else got, want[:80]))

    async with websockets.connect("ws://127.0.0.1:%d/chat" % port, origin=origin, compression=None,
                                  ping_interval=None, max_size=1 << 24) as ws:
        for size in (0, 1, 125, 126, 65535, 65536, 100000):
            text = "".join(chr(ord("a") + i % 26) for i in range(size))
            await ws.send(text)
            check("text %d" % size, await ws.recv(), text)
        data = bytes(range(256)) * 4
        await ws.send(data)
        check("binary", await ws.recv(), data)
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 5)
        # The tarsk echo server answers each fragment as a message of its own.
        await ws.send(["frag", "ment", "ed"])
        for part in ("frag", "ment", "ed", ""):  # websockets ends with an empty final fragment
            check("fragment", await ws.recv(), part)
        await ws.close(1000, "done")
        check("close code", ws.close_code, 1000)
    for f in failures:
        print(f, flush=True)
    print("done", flush=True)
    return 1 if failures else 0


def main():
    if sys.argv[1] == "server":
        tls = sys.argv[3:5] if len(sys.argv) > 2 and sys.argv[2] == "--tls" else None
        try:
            asyncio.run(asyncio.wait_for(serve(tls), LIMIT + 1))
        except asyncio.TimeoutError:
            pass
        return 0
    return asyncio.run(asyncio.wait_for(client(int(sys.argv[2]), sys.argv[3]), LIMIT))


if __name__ == "__main__":
    sys.exit(main())
