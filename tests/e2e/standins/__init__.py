"""Stand-ins for what the agent talks to on a device: each module here is one peer, served on the
run's `ServiceLoop` and started by a fixture in conftest.py.

  engine.py      the container engine on its Unix socket (/var/run/docker.sock), and a recording
                 proxy in front of a real one

A stand-in is an object with `async start()` and `async stop()`; its fixture serves it for the
test inside `service_loop.serving(standin)`. The HTTP and WebSocket stand-ins derive from
`TlsStandIn` (tls.py), which serves one aiohttp handler on the sandbox's addresses
(`sandbox.api.addr`, port 443 for the cloud REST API), over TLS with `pki.server_cert(host)`.
"""
