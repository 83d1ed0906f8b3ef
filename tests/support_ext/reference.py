"""The probe module's functions written in Python: what each of ours must behave as."""


async def awaiting(awaitable):
    """Await awaitable."""
    return await awaitable


def yielding(items):
    """Yield each item."""
    for item in items:
        yield item


async def awaiting_each(awaitables):
    """Yield each awaitable's value."""
    for awaitable in awaitables:
        yield await awaitable


def bound(a, b=1, *, c, d=2):
    """The arguments as bound."""
    return (a, b, c, d)


class Box:
    def __init__(self, value):
        """A box holding value."""
        self.value = value

    def get(self, *, default=None):
        """The value held."""
        return self.value
