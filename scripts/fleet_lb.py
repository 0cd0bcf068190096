#!/usr/bin/env python3
"""A stand-in for the load balancer in front of a relay fleet's nodes, on
loopback: each connection goes to the first backend that takes it, bytes
copied both ways until either side ends.
  fleet_lb.py LISTEN BACKEND... ; prints "listening on HOST:PORT"."""
import socket
import sys
import threading


def split(address):
    host, _, port = address.rpartition(":")
    return host, int(port)


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client, backends):
    for backend in backends:
        try:
            upstream = socket.create_connection(split(backend), timeout=2)
            upstream.settimeout(None)
            break
        except OSError:
            continue
    else:
        client.close()
        return
    threads = [threading.Thread(target=pipe, args=(client, upstream), daemon=True),
               threading.Thread(target=pipe, args=(upstream, client), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.close()
    upstream.close()


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(split(sys.argv[1]))
    listener.listen(128)
    print("listening on %s:%d" % listener.getsockname(), flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, sys.argv[2:]), daemon=True).start()


main()
