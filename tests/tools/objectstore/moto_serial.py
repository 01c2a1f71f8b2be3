"""moto's S3 server, handling one request at a time. Run as: python3 moto_serial.py -H HOST -p PORT

S3 decides a conditional write (If-None-Match, If-Match) atomically; moto's threaded server checks
the condition and writes in two steps, so two concurrent conditional creates can both succeed on
a busy machine. Serialising the requests gives the tests the atomic peer the lock code relies on,
while connections are still accepted and kept alive on threads of their own."""
import threading

import moto.server as server

_one_at_a_time = threading.Lock()
_dispatch = server.DomainDispatcherApplication.__call__


def _serial(self, environ, start_response):
    with _one_at_a_time:
        # The whole body is produced under the lock, so no write is left half done when the
        # next request's condition is checked.
        return list(_dispatch(self, environ, start_response))


server.DomainDispatcherApplication.__call__ = _serial

if __name__ == "__main__":
    server.main()
