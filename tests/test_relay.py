"""The hosted-service bridge: the proxy client against a real local HTTP server, and client selection."""

import inspect
import json
import os
import pydoc
import socket
import subprocess
import sys
import threading
import types
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import httpx
import pytest

from ostra.compute import relay

KEY = "sk-ostra-test-secret"


class HostedService:
    """The hosted service, played by an HTTP server on 127.0.0.1.

    It records every request (method, raw path, headers with lower-case names, JSON body)
    and answers each with `status` and `body`, which a test sets beforehand.
    """

    def __init__(self):
        self.requests = []
        self.status = 200
        self.body = b"{}"
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                service.requests.append(
                    types.SimpleNamespace(
                        method=self.command,
                        path=self.path,
                        headers={name.lower(): value for name, value in self.headers.items()},
                        body=json.loads(raw),
                    )
                )
                self.send_response(service.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(service.body)))
                self.end_headers()
                self.wfile.write(service.body)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def reply(self, payload=None, *, status=200, raw=None):
        self.status = status
        self.body = raw if raw is not None else json.dumps(payload if payload is not None else {}).encode()

    @property
    def last(self):
        return self.requests[-1]

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


@pytest.fixture(scope="module")
def hosted_service():
    hosted = HostedService()
    yield hosted
    hosted.close()


@pytest.fixture
def service(hosted_service):
    hosted_service.requests.clear()
    hosted_service.reply({})
    return hosted_service


def call(client, kind, **arguments):
    facade = client.chat.completions if kind == "chat" else client.embeddings
    return facade.create(**arguments)


# ---- the proxy client ----


@pytest.mark.parametrize(
    ("kind", "session_id", "path"),
    [
        ("chat", "", "/api/sync/openai/chat"),
        ("chat", "   ", "/api/sync/openai/chat"),
        ("chat", "  sess-42 ", "/api/sync/sessions/sess-42/agent"),
        ("embeddings", "", "/api/sync/openai/embeddings"),
        ("embeddings", " \t", "/api/sync/openai/embeddings"),
        ("embeddings", "sess-42", "/api/sync/sessions/sess-42/embeddings"),
    ],
)
def test_each_call_posts_to_its_path_with_the_key(service, kind, session_id, path):
    client = relay.OstraOpenAIProxy(KEY, service.url, session_id=session_id)
    call(client, kind, model="m")
    request = service.last
    assert (request.method, request.path) == ("POST", path)
    assert request.headers["authorization"] == f"Bearer {KEY}"
    assert request.headers["content-type"] == "application/json"


@pytest.mark.parametrize(
    "session_id",
    ["a/b", "x?y=1", "frag#ment", "two words", "../openai/chat", "..", ".", "%2F", "é"],
)
@pytest.mark.parametrize(("kind", "route"), [("chat", "agent"), ("embeddings", "embeddings")])
def test_a_session_id_stays_inside_its_one_path_segment(service, session_id, kind, route):
    call(relay.OstraOpenAIProxy(KEY, service.url, session_id=session_id), kind, model="m")
    path = service.last.path
    assert path.startswith("/api/sync/sessions/") and path.endswith("/" + route)
    segment = path[len("/api/sync/sessions/") : -len("/" + route)]
    assert "/" not in segment and "?" not in segment and "#" not in segment
    assert urllib.parse.unquote(segment) == session_id


def test_a_plain_session_id_goes_in_unchanged(service):
    call(relay.OstraOpenAIProxy(KEY, service.url, session_id="Ab9-_.~z"), "chat", model="m")
    assert service.last.path == "/api/sync/sessions/Ab9-_.~z/agent"


def test_the_constructor_normalises_url_and_session_but_not_the_key(service):
    client = relay.OstraOpenAIProxy(" key ", service.url + "//", session_id="  s  ")
    assert (client._api_key, client._base_url, client._session_id) == (" key ", service.url, "s")
    assert client.chat.completions._proxy is client and client.embeddings._proxy is client
    assert not service.requests  # constructing sends nothing


@pytest.mark.parametrize(
    ("arguments", "body"),
    [
        (
            {"model": "m", "stream": True, "temperature": None, "max_tokens": 0, "user": "", "n": False},
            [("model", "m"), ("stream", False), ("max_tokens", 0), ("user", ""), ("n", False)],
        ),
        (
            {"messages": [{"role": "user", "content": "hi"}], "model": "m", "tools": []},
            [("messages", [{"role": "user", "content": "hi"}]), ("model", "m"), ("tools", []), ("stream", False)],
        ),
        ({"stream": None}, [("stream", False)]),
    ],
)
def test_chat_body_keeps_the_callers_order_and_never_streams(service, arguments, body):
    call(relay.OstraOpenAIProxy(KEY, service.url), "chat", **arguments)
    assert list(service.last.body.items()) == body


def test_embeddings_body_is_the_arguments_without_none(service):
    call(relay.OstraOpenAIProxy(KEY, service.url), "embeddings", input=["a", "b"], dimensions=None, model="e", user="")
    assert list(service.last.body.items()) == [("input", ["a", "b"]), ("model", "e"), ("user", "")]


@pytest.mark.parametrize("patched", ["httpx.post", "the module's httpx"])
def test_a_request_is_one_module_level_post_with_a_fresh_header_and_the_time_limit(monkeypatch, patched):
    posts = []

    def fake_post(url, **options):
        posts.append((url, options))
        return types.SimpleNamespace(status_code=200, json=lambda: {})

    assert relay.httpx is httpx
    if patched == "httpx.post":
        monkeypatch.setattr(httpx, "post", fake_post)
    else:
        monkeypatch.setattr(relay, "httpx", types.SimpleNamespace(post=fake_post))
    client = relay.OstraOpenAIProxy(KEY, "http://service.invalid")
    call(client, "chat", model="m")
    call(client, "embeddings", model="m")
    assert [url for url, _ in posts] == [
        "http://service.invalid/api/sync/openai/chat",
        "http://service.invalid/api/sync/openai/embeddings",
    ]
    (_, first), (_, second) = posts
    assert first == {"json": {"model": "m", "stream": False}, "headers": {"Authorization": f"Bearer {KEY}"}, "timeout": 120.0}
    assert second["json"] == {"model": "m"}
    assert second["headers"] == first["headers"] and second["headers"] is not first["headers"]


@pytest.mark.parametrize(
    ("reply", "content"),
    [
        ({}, ""),
        ({"choices": []}, ""),
        ({"choices": None}, ""),
        ({"choices": [{}]}, ""),
        ({"choices": [{"message": None}]}, ""),
        ({"choices": [{"message": {}}]}, ""),
        ({"choices": [{"message": {"content": None}}]}, None),
        ({"choices": [{"message": {"content": "first"}}, {"message": {"content": "second"}}]}, "first"),
        ({"choices": [{"message": {"content": {"parts": [1]}, "role": "assistant"}, "finish_reason": "stop"}], "usage": {}}, {"parts": [1]}),
    ],
)
def test_chat_result_holds_only_the_first_reply_text(service, reply, content):
    service.reply(reply)
    result = call(relay.OstraOpenAIProxy(KEY, service.url), "chat", model="m")
    assert isinstance(result, types.SimpleNamespace)
    assert list(vars(result)) == ["choices"] and len(result.choices) == 1
    (choice,) = result.choices
    assert list(vars(choice)) == ["message"] and list(vars(choice.message)) == ["content"]
    assert choice.message.content == content


@pytest.mark.parametrize(
    ("reply", "embeddings"),
    [
        ({}, []),
        ({"data": None}, []),
        ({"data": []}, []),
        ({"data": [{"embedding": [0.5, 1]}, {}, {"embedding": [2], "index": 2}], "model": "e"}, [[0.5, 1], [], [2]]),
    ],
)
def test_embeddings_result_has_one_row_per_reply_row_in_order(service, reply, embeddings):
    service.reply(reply)
    result = call(relay.OstraOpenAIProxy(KEY, service.url), "embeddings", input=["a"])
    assert list(vars(result)) == ["data"]
    assert [row.embedding for row in result.data] == embeddings
    assert all(list(vars(row)) == ["embedding"] for row in result.data)


def test_missing_embeddings_are_new_lists(service):
    service.reply({"data": [{}, {}]})
    client = relay.OstraOpenAIProxy(KEY, service.url)
    first, second = call(client, "embeddings").data
    first.embedding.append(1)
    assert second.embedding == [] and call(client, "embeddings").data[0].embedding == []


@pytest.mark.parametrize("status", [200, 201, 399])
def test_a_status_below_400_is_success(service, status):
    service.reply({"choices": [{"message": {"content": "ok"}}]}, status=status)
    assert call(relay.OstraOpenAIProxy(KEY, service.url), "chat").choices[0].message.content == "ok"


@pytest.mark.parametrize(
    ("status", "kind", "session_id", "path"),
    [
        (400, "chat", "", "/api/sync/openai/chat"),
        (401, "embeddings", "", "/api/sync/openai/embeddings"),
        (503, "chat", "s/1", "/api/sync/sessions/s%2F1/agent"),
    ],
)
def test_a_status_of_400_or_more_raises_with_path_url_and_body_start(service, status, kind, session_id, path):
    body = "e" * 250 + "é" * 100  # cut by characters, not bytes
    service.reply(raw=body.encode(), status=status)
    with pytest.raises(RuntimeError) as raised:
        call(relay.OstraOpenAIProxy(KEY, service.url + "/", session_id=session_id), kind, model="m")
    assert str(raised.value) == f"OpenAI proxy {path} failed ({status}) at {service.url}{path}: {body[:300]}"
    assert KEY not in str(raised.value)


def test_a_short_error_body_is_quoted_whole(service):
    service.reply(raw=b'{"detail":"no"}', status=400)
    with pytest.raises(RuntimeError, match=r': \{"detail":"no"\}$'):
        call(relay.OstraOpenAIProxy(KEY, service.url), "chat")


def test_a_success_body_that_is_not_json_raises_the_decoding_error(service):
    service.reply(raw=b"<html>gateway</html>")
    with pytest.raises(json.JSONDecodeError):
        call(relay.OstraOpenAIProxy(KEY, service.url), "chat")


def test_a_refused_connection_raises_the_http_librarys_error():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(httpx.ConnectError):
        call(relay.OstraOpenAIProxy(KEY, f"http://127.0.0.1:{port}"), "chat", model="m")


@pytest.mark.parametrize(
    ("kind", "reply", "error"),
    [
        ("chat", [], AttributeError),
        ("chat", {"choices": {"first": {}}}, KeyError),
        ("chat", {"choices": [5]}, AttributeError),
        ("chat", {"choices": [{"message": ["text"]}]}, AttributeError),
        ("embeddings", {"data": [1]}, AttributeError),
        ("embeddings", {"data": 5}, TypeError),
    ],
)
def test_a_reply_of_the_wrong_shape_fails_with_the_interpreters_error(service, kind, reply, error):
    service.reply(reply)
    with pytest.raises(error):
        call(relay.OstraOpenAIProxy(KEY, service.url), kind)


def test_create_takes_keyword_arguments_only(service):
    client = relay.OstraOpenAIProxy(KEY, service.url)
    with pytest.raises(TypeError):
        client.chat.completions.create("m")
    with pytest.raises(TypeError):
        client.embeddings.create(["a"])
    assert not service.requests


def test_the_key_is_never_shown():
    client = relay.OstraOpenAIProxy(KEY, "http://service.invalid", session_id="s")
    assert KEY not in repr(client) and KEY not in str(client)
    for arguments in [(KEY,), (KEY, "http://x", "s", "extra")]:
        with pytest.raises(TypeError) as raised:
            relay.OstraOpenAIProxy(*arguments)
        assert KEY not in str(raised.value)


def client_for_wrong_calls():
    return relay.OstraOpenAIProxy(KEY, "http://service.invalid", session_id="s")


# (a wrong call of an entry point, with the key among its arguments; the interpreter's text for it)
WRONG_CALLS = {
    "chat create, positional": (
        lambda c: c.chat.completions.create(KEY),
        "_ProxyChatCompletions.create() takes 1 positional argument but 2 were given",
    ),
    "embeddings create, positional": (
        lambda c: c.embeddings.create(KEY, model=KEY),
        "_ProxyEmbeddings.create() takes 1 positional argument but 2 were given",
    ),
    "get_relay, extra argument": (
        lambda c: relay.get_relay({"api_key": KEY}, KEY),
        "get_relay() takes from 0 to 1 positional arguments but 2 were given",
    ),
    "get_relay, unknown keyword": (
        lambda c: relay.get_relay(api_key=KEY),
        "get_relay() got an unexpected keyword argument 'api_key'",
    ),
    "_headers with an argument": (
        lambda c: c._headers(KEY),
        "OstraOpenAIProxy._headers() takes 1 positional argument but 2 were given",
    ),
    "_post, missing payload": (
        lambda c: c._post(KEY),
        "OstraOpenAIProxy._post() missing 1 required positional argument: 'payload'",
    ),
    "_chat, unknown keyword": (
        lambda c: c._chat({"key": KEY}, extra=KEY),
        "OstraOpenAIProxy._chat() got an unexpected keyword argument 'extra'",
    ),
    "_embeddings, extra argument": (
        lambda c: c._embeddings({"key": KEY}, KEY),
        "OstraOpenAIProxy._embeddings() takes 2 positional arguments but 3 were given",
    ),
    "unbound method, no self": (
        lambda c: relay.OstraOpenAIProxy._headers(),
        "OstraOpenAIProxy._headers() missing 1 required positional argument: 'self'",
    ),
    "constructor, missing base URL": (
        lambda c: relay.OstraOpenAIProxy(KEY),
        "OstraOpenAIProxy.__init__() missing 1 required positional argument: 'base_url'",
    ),
    "constructor, key twice": (
        lambda c: relay.OstraOpenAIProxy(KEY, "http://x", api_key=KEY),
        "OstraOpenAIProxy.__init__() got multiple values for argument 'api_key'",
    ),
    "constructor, extra argument": (
        lambda c: relay.OstraOpenAIProxy(KEY, "http://x", "s", KEY),
        "OstraOpenAIProxy.__init__() takes from 3 to 4 positional arguments but 5 were given",
    ),
    "facade constructor, extra argument": (
        lambda c: relay._ProxyChatCompletions(c, KEY),
        "_ProxyChatCompletions.__init__() takes 2 positional arguments but 3 were given",
    ),
    "_saved_api_key with an argument": (
        lambda c: relay._saved_api_key(KEY),
        "_saved_api_key() takes 0 positional arguments but 1 was given",
    ),
    "_read_json, extra argument": (
        lambda c: relay._read_json(KEY, KEY),
        "_read_json() takes 1 positional argument but 2 were given",
    ),
}


@pytest.mark.parametrize(("wrong_call", "text"), WRONG_CALLS.values(), ids=WRONG_CALLS.keys())
def test_a_wrong_call_fails_with_the_interpreters_text_and_never_the_key(wrong_call, text):
    with pytest.raises(TypeError) as raised:
        wrong_call(client_for_wrong_calls())
    assert str(raised.value) == text


# (a key the HTTP library would refuse, quoting the whole header; the problem our error names)
UNSENDABLE_KEYS = {
    "trailing newline": (KEY + "\n", "it contains a line break"),
    "carriage return inside": (KEY[:5] + "\r\n" + KEY[5:], "it contains a line break"),
    "NUL": (KEY + "\0", "it contains a NUL character"),
    "non-ASCII": (KEY + "\u00e9", "it contains a non-ASCII character"),
    "control character": (KEY + "\x01", "it contains a control character"),
    "DEL": (KEY + "\x7f", "it contains a control character"),
    "trailing blank": (KEY + " ", "it ends in white space"),
    "trailing tab": (KEY + "\t", "it ends in white space"),
    "empty": ("", "it is empty"),
}


@pytest.mark.parametrize(("key", "problem"), UNSENDABLE_KEYS.values(), ids=UNSENDABLE_KEYS.keys())
@pytest.mark.parametrize("kind", ["chat", "embeddings"])
def test_a_key_that_cannot_go_into_a_header_is_refused_without_quoting_it(service, key, problem, kind):
    client = relay.OstraOpenAIProxy(key, service.url)
    with pytest.raises(ValueError) as raised:
        call(client, kind, model="m")
    assert str(raised.value) == "the API key cannot be sent in an HTTP header: " + problem
    assert raised.value.__cause__ is None and raised.value.__context__ is None
    assert not service.requests


@pytest.mark.parametrize("key", [" " + KEY, "two  words", "tab\tinside", "!#$%&'*+-.^_`|~:/=?@[]{}\"\\"])
def test_an_ordinary_key_is_sent_unchanged(service, key):
    call(relay.OstraOpenAIProxy(key, service.url), "chat", model="m")
    assert service.last.headers["authorization"] == "Bearer " + key


def test_the_client_and_its_facades_are_plain_classes():
    client = relay.OstraOpenAIProxy(KEY, "http://service.invalid/", session_id=" s ")
    instances = {"_api_key": KEY, "_base_url": "http://service.invalid", "_session_id": "s",
                 "chat": client.chat, "embeddings": client.embeddings}
    assert vars(client) == instances
    assert vars(client.chat.completions) == vars(client.embeddings) == {"_proxy": client}
    for instance in (client, client.chat.completions, client.embeddings):
        cls = type(instance)
        assert cls.__mro__ == (cls, object) and cls.__module__ == "ostra.compute.relay"
        assert [name for name in dir(instance) if "pybind11" in name] == []
        instance.note = "kept"
        assert vars(instance)["note"] == "kept"


# (a public callable, its signature as `inspect` shows it)
SIGNATURES = {
    "OstraOpenAIProxy": (relay.OstraOpenAIProxy, "(api_key, base_url, session_id='')"),
    "_headers": (relay.OstraOpenAIProxy._headers, "(self)"),
    "_post": (relay.OstraOpenAIProxy._post, "(self, path, payload)"),
    "_chat": (relay.OstraOpenAIProxy._chat, "(self, payload)"),
    "_embeddings": (relay.OstraOpenAIProxy._embeddings, "(self, payload)"),
    "_ProxyChatCompletions": (relay._ProxyChatCompletions, "(proxy)"),
    "_ProxyChatCompletions.create": (relay._ProxyChatCompletions.create, "(self, **kwargs)"),
    "_ProxyEmbeddings": (relay._ProxyEmbeddings, "(proxy)"),
    "_ProxyEmbeddings.create": (relay._ProxyEmbeddings.create, "(self, **kwargs)"),
    "get_relay": (relay.get_relay, "(ctx=None)"),
    "_read_json": (relay._read_json, "(path)"),
    "_saved_api_key": (relay._saved_api_key, "()"),
}


@pytest.mark.parametrize(("callable_", "signature"), SIGNATURES.values(), ids=SIGNATURES.keys())
def test_each_callable_has_its_signature_and_a_docstring(callable_, signature):
    assert str(inspect.signature(callable_)) == signature
    function = callable_.__init__ if isinstance(callable_, type) else callable_
    assert function.__doc__ and "\n" not in function.__doc__


def test_the_module_binds_what_its_body_imports_and_defines_in_order():
    assert [name for name in vars(relay) if not name.startswith("__")] == [
        "httpx", "_CONFIG_PATH", "_ENGINE_STATE", "_DEFAULT_BASE_URL", "_read_json", "_saved_api_key",
        "_ProxyChatCompletions", "_ProxyEmbeddings", "OstraOpenAIProxy", "get_relay",
    ]


def test_help_shows_the_module_as_python_would():
    text = pydoc.render_doc(relay, renderer=pydoc.plaintext)
    assert relay.__doc__ and "pybind11" not in text
    assert "get_relay(ctx=None)" in text and "__init__(self, api_key, base_url, session_id='')" in text


def test_a_client_dropped_by_its_owner_is_collected():
    import gc
    import weakref

    client = relay.OstraOpenAIProxy(KEY, "http://service.invalid")
    alive = weakref.ref(client)
    del client
    gc.collect()
    assert alive() is None


# ---- client selection ----


class Home:
    """A temporary home directory with the two saved files under ".ostra"."""

    def __init__(self, root: Path):
        self.root = root
        self.saved = root / ".ostra"
        self.saved.mkdir()

    def write(self, name, content):
        path = self.saved / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(json.dumps(content), encoding="utf-8")
        return path


@pytest.fixture
def home(tmp_path, monkeypatch):
    saved = Home(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(relay, "_CONFIG_PATH", saved.saved / "config.json")
    monkeypatch.setattr(relay, "_ENGINE_STATE", saved.saved / "engine.json")
    for name in ("OPENAI_API_KEY", "OSTRA_API_KEY", "OSTRA_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    return saved


def test_paths_are_fixed_from_the_home_directory_at_import(tmp_path):
    (tmp_path / ".ostra").mkdir()
    (tmp_path / ".ostra" / "config.json").write_text('{"api_key": " saved "}')
    (tmp_path / ".ostra" / "engine.json").write_text('{"base_url": "http://engine/", "active_session_id": "s9"}')
    probe = (
        "import json, os, sys\n"
        "from ostra.compute import relay\n"
        "openai_loaded = 'openai' in sys.modules\n"
        "os.environ['HOME'] = '/nowhere'\n"
        "client = relay.get_relay()\n"
        "print(json.dumps([str(relay._CONFIG_PATH), str(relay._ENGINE_STATE), openai_loaded,\n"
        "                  client._base_url, client._session_id, client._api_key == 'saved']))\n"
    )
    environment = {
        name: value
        for name, value in os.environ.items()
        if name not in ("OPENAI_API_KEY", "OSTRA_API_KEY", "OSTRA_BASE_URL")
    }
    environment.update(HOME=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    output = subprocess.run(
        [sys.executable, "-c", probe], env=environment, capture_output=True, text=True, check=True
    ).stdout
    assert json.loads(output) == [
        str(tmp_path / ".ostra" / "config.json"),
        str(tmp_path / ".ostra" / "engine.json"),
        False,
        "http://engine",
        "s9",
        True,
    ]


@pytest.mark.parametrize(
    ("ctx", "config", "engine", "environment", "key"),
    [
        ({"api_key": " ctx "}, " c ", "e", "v", " ctx "),
        ({"api_key": ""}, " c ", "e", "v", "c"),
        (None, " c ", " e ", " v ", "c"),
        (None, "   ", " e ", "v", "e"),
        (None, None, " e ", "v", "e"),
        (None, None, None, " v ", "v"),
        ({"base_url": "http://ctx"}, None, "", " v ", "v"),
    ],
)
def test_the_key_comes_from_context_then_config_then_engine_then_environment(
    home, monkeypatch, ctx, config, engine, environment, key
):
    if config is not None:
        home.write("config.json", {"api_key": config})
    if engine is not None:
        home.write("engine.json", {"api_key": engine})
    monkeypatch.setenv("OSTRA_API_KEY", environment)
    assert relay.get_relay(ctx)._api_key == key


@pytest.mark.parametrize(
    ("ctx", "environment", "engine", "base_url"),
    [
        ({"base_url": "http://ctx//"}, "http://env", "http://engine", "http://ctx"),
        ({"base_url": ""}, " http://env/ ", "http://engine", "http://env"),
        (None, "  ", " http://engine// ", "http://engine"),
        (None, None, None, relay._DEFAULT_BASE_URL),
    ],
)
def test_the_base_url_comes_from_context_then_environment_then_engine(home, monkeypatch, ctx, environment, engine, base_url):
    home.write("config.json", {"api_key": "k"})
    if engine is not None:
        home.write("engine.json", {"base_url": engine})
    if environment is not None:
        monkeypatch.setenv("OSTRA_BASE_URL", environment)
    assert relay.get_relay(ctx)._base_url == base_url


def test_the_default_base_url_is_an_https_host_without_a_path():
    parts = urllib.parse.urlsplit(relay._DEFAULT_BASE_URL)
    assert (parts.scheme, parts.path, parts.query) == ("https", "", "") and parts.netloc


@pytest.mark.parametrize(
    ("ctx", "engine", "session_id"),
    [
        ({"session_id": "from-ctx"}, " from-engine ", "from-ctx"),
        ({"session_id": "   "}, "from-engine", ""),  # blanks are truthy: the engine is not asked
        ({"session_id": None}, " from-engine ", "from-engine"),
        (None, None, ""),
    ],
)
def test_the_session_comes_from_context_then_engine(home, ctx, engine, session_id):
    home.write("config.json", {"api_key": "k"})
    if engine is not None:
        home.write("engine.json", {"active_session_id": engine})
    assert relay.get_relay(ctx)._session_id == session_id


@pytest.mark.parametrize("ctx", [None, {}])
def test_no_key_anywhere_gives_none(home, ctx):
    home.write("engine.json", {"base_url": "http://engine", "active_session_id": "s"})
    assert relay.get_relay(ctx) is None


def test_a_truthy_context_key_of_another_type_is_sent_as_text(home):
    assert relay.get_relay({"api_key": 12345})._headers() == {"Authorization": "Bearer 12345"}


def test_the_files_are_read_again_on_every_call(home, monkeypatch):
    monkeypatch.setenv("OSTRA_API_KEY", "from-env")
    config = home.write("config.json", {"api_key": "first"})
    assert relay.get_relay()._api_key == "first"
    home.write("config.json", {"api_key": "second"})
    assert relay.get_relay()._api_key == "second"
    config.unlink()
    assert relay.get_relay()._api_key == "from-env"


@pytest.mark.parametrize(
    "content",
    [b"[1, 2]", b'"text"', b"null", b"{not json", b"", b"\xff\xfe{}", "directory"],
    ids=["list", "string", "null", "malformed", "empty", "not-utf8", "directory"],
)
def test_an_unusable_file_counts_as_empty(home, content):
    if content == "directory":
        (home.saved / "config.json").mkdir()
    else:
        home.write("config.json", content)
    home.write("engine.json", {"api_key": "engine-key"})
    assert relay._read_json(relay._CONFIG_PATH) == {}
    assert relay.get_relay()._api_key == "engine-key"


def test_read_json_returns_the_object_and_an_empty_mapping_for_a_missing_file(home):
    path = home.write("engine.json", {"b": 1, "a": [2]})
    assert list(relay._read_json(path).items()) == [("b", 1), ("a", [2])]
    assert relay._read_json(str(path)) == {"b": 1, "a": [2]}
    assert relay._read_json(home.saved / "missing.json") == {}


def test_saved_api_key_prefers_config_over_engine(home):
    assert relay._saved_api_key() == ""
    home.write("engine.json", {"api_key": " e "})
    assert relay._saved_api_key() == "e"
    home.write("config.json", {"api_key": " c "})
    assert relay._saved_api_key() == "c"


@pytest.mark.parametrize(
    ("files", "environment", "ctx"),
    [
        ({"config.json": {"api_key": 5}}, {}, None),
        ({"config.json": {}, "engine.json": {"api_key": ["k"]}}, {}, None),
        ({"config.json": {"api_key": "k"}, "engine.json": {"base_url": 8080}}, {}, None),
        ({"config.json": {"api_key": "k"}, "engine.json": {"active_session_id": None}}, {}, None),
        ({}, {}, {"api_key": "k", "base_url": 5}),
    ],
    ids=["config-key", "engine-key", "engine-base-url", "engine-session", "context-base-url"],
)
def test_a_value_that_is_not_text_raises(home, monkeypatch, files, environment, ctx):
    for name, content in files.items():
        home.write(name, content)
    with pytest.raises(AttributeError):
        relay.get_relay(ctx)


def test_a_source_that_is_not_reached_is_not_read(home, monkeypatch):
    home.write("config.json", {"api_key": "k"})
    home.write("engine.json", {"api_key": 5, "base_url": 8080, "active_session_id": 7})
    monkeypatch.setenv("OSTRA_BASE_URL", "http://env")
    client = relay.get_relay({"session_id": "s"})
    assert (client._api_key, client._base_url, client._session_id) == ("k", "http://env", "s")


def test_a_selected_client_reaches_the_service(home, service):
    home.write("config.json", {"api_key": KEY})
    home.write("engine.json", {"active_session_id": "live/1"})
    service.reply({"choices": [{"message": {"content": "hello"}}]})
    client = relay.get_relay({"base_url": service.url + "/"})
    assert client.chat.completions.create(model="m").choices[0].message.content == "hello"
    assert service.last.path == "/api/sync/sessions/live%2F1/agent"
    assert service.last.headers["authorization"] == f"Bearer {KEY}"


# ---- the provider's own client ----


def test_a_provider_key_selects_the_openai_client_and_nothing_else(home, monkeypatch):
    openai = pytest.importorskip("openai")
    home.write("config.json", {"api_key": "hosted"})
    monkeypatch.setenv("OPENAI_API_KEY", "  sk-provider  ")
    client = relay.get_relay({"api_key": "ctx", "base_url": "http://ctx", "session_id": "s"})
    assert type(client) is openai.OpenAI
    assert client.api_key == "sk-provider"


def test_a_blank_provider_key_counts_as_unset(home, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", " \t ")
    assert isinstance(relay.get_relay({"api_key": "hosted"}), relay.OstraOpenAIProxy)


def test_a_missing_provider_library_gives_none_without_falling_back(home, monkeypatch):
    home.write("config.json", {"api_key": "hosted"})
    monkeypatch.setenv("OPENAI_API_KEY", "sk-provider")
    monkeypatch.setitem(sys.modules, "openai", None)
    assert relay.get_relay() is None


def test_a_provider_client_that_refuses_gives_none(home, monkeypatch):
    openai = pytest.importorskip("openai")

    def refuse(**options):
        raise openai.OpenAIError("refused")

    home.write("config.json", {"api_key": "hosted"})
    monkeypatch.setenv("OPENAI_API_KEY", "sk-provider")
    monkeypatch.setattr(openai, "OpenAI", refuse)
    assert relay.get_relay() is None
