"""Shared machinery of the end-to-end suite: the sandbox's endpoints, the test PKI, the agent
process wrapper, stand-in commands and the background event loop that serves the stand-ins."""
