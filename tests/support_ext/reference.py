"""The probe module's functions written in Python: what each of ours must behave as."""


async def awaiting(awaitable):
    return await awaitable


def yielding(items):
    for item in items:
        yield item


async def awaiting_each(awaitables):
    for awaitable in awaitables:
        yield await awaitable


async def awaiting_each_or_error(awaitables):
    for awaitable in awaitables:
        try:
            yield await awaitable
            continue
        except Exception as error:
            said = repr(error)
        yield said
