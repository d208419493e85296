#!/usr/bin/python3
"""One session with the agent through python3-websockets, with that library's
default settings (permessage-deflate offered, a keepalive ping every 20 s that
must be answered within 20 s): sends a message and reads the answer, pings,
stays idle for the given seconds, asks again and closes with 1000. Prints
what happened as one JSON object.

usage: python-websocket-client.py URL MESSAGE IDLE_SECONDS [CA_FILE]
"""
import asyncio
import json
import ssl
import sys
import time

import websockets


async def session(url, message, idle, ca):
    context = ssl.create_default_context(cafile=ca) if url.startswith("wss:") else None
    out = {}
    # A subprotocol the agent does not speak: the handshake goes on without one.
    async with websockets.connect(url, ssl=context, subprotocols=["ombrel-unknown"]) as ws:
        out["extensions"] = [type(e).__name__ for e in ws.extensions]
        out["subprotocol"] = ws.subprotocol
        await ws.send(message)
        out["answer"] = await asyncio.wait_for(ws.recv(), 10)
        started = time.monotonic()
        await asyncio.wait_for(await ws.ping(b"are you there"), 5)
        out["pong_ms"] = round((time.monotonic() - started) * 1000)
        await asyncio.sleep(idle)
        out["open_after_idle"] = ws.open
        await ws.send(message)
        out["answer_after_idle"] = await asyncio.wait_for(ws.recv(), 10)
        await ws.close(1000, "done")
        out["close_code"] = ws.close_code
    return out


def main():
    url, message, idle = sys.argv[1], sys.argv[2], float(sys.argv[3])
    ca = sys.argv[4] if len(sys.argv) > 4 else None
    try:
        out = asyncio.run(session(url, message, idle, ca))
    except Exception as e:  # reported, not raised: the test shows what failed
        out = {"error": f"{type(e).__name__}: {e}"}
    print(json.dumps(out))


main()
