"""Runs a command with a TCP socket listening on this machine's loopback, its descriptor handed
over in PORTAL_LISTEN_FD. scripts/run opens the agent's portal to the host this way: the agent
runs in a network namespace of its own, and the socket, made before the namespace, stays the
host's; inside, run_agent.py forwards each connection it accepts to the agent's portal.

usage: listen_on_host.py PORT COMMAND [ARG...]   (when PORT is taken, a free port is used)
"""

import os
import socket
import sys


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    port, command = int(argv[1]), argv[2:]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", port))
    except OSError as error:
        print(f"listen_on_host: 127.0.0.1:{port} is taken ({error.strerror}); taking a free port", file=sys.stderr)
        listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    listener.set_inheritable(True)
    os.environ["PORTAL_LISTEN_FD"] = str(listener.fileno())
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
