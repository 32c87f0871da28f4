"""Stand-in for the companion package `callwire`, the remote-procedure-call client.

Only what the asynchronous call helpers use is here: the callable proxy type
`callwire.client.ZMQRPCCallable`. The real package talks to a remote server; this one runs a local
function in its place.
"""
