"""The type stubs shipped in the wheel (kavo_voice-stubs, written at build time
from the module's member tables) against the built module, and mypy with them:
the examples pass `mypy --strict`, a wrong call fails it."""

import ast
import inspect
import os
import re
import subprocess
import sys
import textwrap

import pytest

import kavo_voice

SITE = os.path.dirname(kavo_voice.__file__)
STUBS = os.path.join(SITE, "kavo_voice-stubs")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
# Dunder members the module defines and the stubs declare.
DUNDERS = {"__init__", "__repr__", "__int__", "__eq__", "__ne__", "__aiter__", "__anext__",
           "__enter__", "__exit__", "__aenter__", "__aexit__"}


def stub_tree():
    with open(os.path.join(STUBS, "__init__.pyi")) as stub:
        return ast.parse(stub.read())


def is_typed_dict(node):
    return any(ast.unparse(base) == "typing.TypedDict" for base in node.bases)


def stub_classes():
    """The module's classes; the TypedDicts of calls and events are the
    stubs' own."""
    return {node.name: node for node in stub_tree().body
            if isinstance(node, ast.ClassDef) and not is_typed_dict(node)}


def stub_typed_dicts():
    """name -> {field: (annotation, required)} of every TypedDict."""
    shapes = {}
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef) and is_typed_dict(node):
            shapes[node.name] = {}
            for item in node.body:
                if isinstance(item, ast.AnnAssign):
                    text = ast.unparse(item.annotation)
                    optional = text.startswith("typing.NotRequired[")
                    shapes[node.name][item.target.id] = (
                        text[len("typing.NotRequired["):-1] if optional else text, not optional)
    return shapes


def stub_signature(function):
    """(name, default) of each parameter after self, defaults as values
    (Ellipsis for `...`)."""
    args = function.args.args
    if args and args[0].arg == "self":
        args = args[1:]
    defaults = [None] * (len(args) - len(function.args.defaults)) + function.args.defaults
    return [(arg.arg, inspect.Parameter.empty if default is None else ast.literal_eval(default))
            for arg, default in zip(args, defaults)]


def runtime_signature(member):
    return [(p.name, p.default) for p in inspect.signature(member).parameters.values()
            if p.name not in ("self", "$self")]


def stub_members(node):
    """name -> ("method", signature) | ("property", writable) | ("attribute", None)."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in item.decorator_list]
            if "property" in decorators:
                members[item.name] = ("property", False)
            elif f"{item.name}.setter" in decorators:
                members[item.name] = ("property", True)
            else:
                members[item.name] = ("method", stub_signature(item))
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = ("attribute", None)
    return members


def runtime_members(cls):
    members = {}
    for name, value in vars(cls).items():
        if name.startswith("__") and name not in DUNDERS:
            continue
        if inspect.isgetsetdescriptor(value):
            members[name] = "property"
        elif isinstance(value, cls):
            members[name] = "attribute"  # enumeration members
        else:
            members[name] = "method"
    if cls.__text_signature__ is not None:
        members["__init__"] = "method"
    if "__richcmp__" in members:
        del members["__richcmp__"]
    return members


def test_the_wheel_ships_stubs_with_py_typed():
    assert os.path.isfile(os.path.join(STUBS, "__init__.pyi"))
    assert os.path.isfile(os.path.join(STUBS, "py.typed"))


def test_every_name_signature_and_property_is_in_both():
    classes = stub_classes()
    names = [n for n in kavo_voice.__all__ if n != "__version__"]
    assert sorted(classes) == sorted(names)
    stub_all = next(node for node in stub_tree().body
                    if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert ast.literal_eval(stub_all.value) == kavo_voice.__all__
    for name in names:
        cls = getattr(kavo_voice, name)
        stub = stub_members(classes[name])
        runtime = runtime_members(cls)
        if {"__eq__", "__ne__"} <= stub.keys():
            runtime.update({"__eq__": "method", "__ne__": "method"})
        if name == "KavoError":
            continue
        # An enumeration member called None cannot be declared; the stub says so.
        if runtime.get("None") == "attribute":
            del runtime["None"]
            assert f'# None: getattr({name}, "None")' in ast.get_source_segment(
                open(os.path.join(STUBS, "__init__.pyi")).read(), classes[name])
        assert {k: v[0] for k, v in stub.items()} == runtime, name
        for member, (kind, detail) in stub.items():
            if kind != "method" or member in DUNDERS - {"__init__", "__exit__", "__aexit__"}:
                continue
            live = cls if member == "__init__" else getattr(cls, member)
            assert detail == runtime_signature(live), f"{name}.{member}"


def test_stub_docstrings_carry_the_argument_texts_and_awaitable_hints():
    text = open(os.path.join(STUBS, "__init__.pyi")).read()
    assert "voice_activity: Voice activity sensitivity (default: enabled with 0.9/0.8 thresholds)" \
        in text
    assert "def joined(self) -> typing.Awaitable[typing.Tuple[builtins.int, builtins.str, " \
        "builtins.str]]:" in text
    assert "def __aexit__(self, _exc_type: typing.Any, _exc_val: typing.Any, _exc_tb: " \
        "typing.Any) -> typing.Awaitable[bool]:" in text


def mypy(*paths, cwd=None):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *paths],
                          capture_output=True, text=True, timeout=300, cwd=cwd)


def test_the_examples_pass_mypy_strict():
    examples = sorted(os.path.join(EXAMPLES, f) for f in os.listdir(EXAMPLES) if f.endswith(".py"))
    done = mypy(*examples)
    assert done.returncode == 0, done.stdout + done.stderr


def readme_snippets():
    with open(os.path.join(EXAMPLES, "..", "README.md")) as readme:
        return re.findall(r"^<!-- snippet -->\n```python\n(.*?)^```$", readme.read(), re.M | re.S)


def test_the_readme_snippets_pass_mypy_strict(tmp_path):
    """Each snippet, as the body of an async function that has a pool, a
    room and an event."""
    snippets = readme_snippets()
    assert snippets
    for number, snippet in enumerate(snippets):
        scratch = tmp_path / f"snippet_{number}.py"
        scratch.write_text(
            "import typing\n\n"
            "from kavo_voice import KavoConnectionPool, KavoRoom\n\n"
            "if typing.TYPE_CHECKING:\n    from kavo_voice import KavoEvent\n\n"
            "async def snippet(pool: KavoConnectionPool, room: KavoRoom, "
            "event: 'KavoEvent') -> None:\n" + textwrap.indent(snippet, "    "))
        done = mypy(str(scratch), cwd=tmp_path)
        assert done.returncode == 0, snippet + done.stdout


def test_classes_the_runtime_will_not_subclass_are_final(tmp_path):
    for name, node in stub_classes().items():
        try:
            type("Mine", (getattr(kavo_voice, name),), {})
            refused = False
        except TypeError:
            refused = True
        final = "typing.final" in [ast.unparse(d) for d in node.decorator_list]
        assert final == refused, name
    scratch = tmp_path / "scratch.py"
    scratch.write_text("from kavo_voice import KavoRoom\n\nclass Mine(KavoRoom): ...\n")
    done = mypy(str(scratch), cwd=tmp_path)
    assert 'Cannot inherit from final class "KavoRoom"' in done.stdout, done.stdout


@pytest.mark.parametrize("call, complaint", [
    ("KavoEncoder(KavoAudioEncoderConfig(sample_rate='48000'))", '"sample_rate"'),
    ("KavoConnectionPool().join_room('gateway.invalid', token=b'token')", '"token"'),
    ("KavoCipher(42)", 'Argument 1 to "KavoCipher"'),
    ("KavoEncoder(KavoAudioEncoderConfig()).pipeline.insert_vad(0, KavoViConfig())",
     '"KavoViConfig"; expected "KavoVadConfig"'),
])
def test_a_wrong_call_fails_mypy(tmp_path, call, complaint):
    scratch = tmp_path / "scratch.py"
    scratch.write_text(textwrap.dedent(f"""\
        from kavo_voice import *
        {call}
        """))
    done = mypy(str(scratch), cwd=tmp_path)
    assert done.returncode == 1, done.stdout
    assert complaint in done.stdout and "incompatible type" in done.stdout, done.stdout
    # The same file with the call put right passes.
    scratch.write_text("from kavo_voice import *\nKavoEncoder(KavoAudioEncoderConfig())\n")
    assert mypy(str(scratch), cwd=tmp_path).returncode == 0


@pytest.mark.parametrize("member, signature", [
    ("KavoConnectionPool.join_room", "($self, gateway, token=None, room_name=None, user_data=None, "
     "parameters=None, channel_masks=None, cipher=None, authorization=None)"),
    ("KavoConnectionPool.__aexit__", "($self, _exc_type, _exc_val, _exc_tb)"),
    ("KavoRoom.create_socket", "($self, remote_peer_id, kind=..., priority=0, label=0)"),
    ("KavoRoom.set_channel_masks", "($self, masks, reset=True)"),
    ("KavoRoom.dump", "($self)"),
    ("KavoEncoder.set_position", "($self, x, y, z, channel=0)"),
    ("KavoPipeline.insert_apm", "($self, index, playback_sample_rate, playback_stereo, config)"),
    ("KavoAudioEncoderConfig.voice_mono", "(sample_rate)"),
    ("KavoVadConfig.disabled", "()"),
    ("KavoApmConfig", "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
     "noise_suppression_level=..., gain_controller_version=...)"),
    ("KavoViConfig", "(enabled=True, attenuation_limit_db=100.0)"),
    ("KavoVadSensitivity", "(attack_threshold=0.9, release_threshold=0.8)"),
    ("KavoAudioEncoderConfig", "(sample_rate=48000, stereo=False, application_voip=True, "
     "bitrate_bps=None, packet_loss_perc=15, position_update_interval_ms=0)"),
])
def test_text_signatures_come_from_the_argument_lists(member, signature):
    obj = kavo_voice
    for name in member.split("."):
        obj = getattr(obj, name)
    assert obj.__text_signature__ == signature
    assert not (obj.__doc__ or "").startswith(member.rsplit(".", 1)[-1] + "(")


# A value of each call field's type, for the calls sent below.
FIELD_VALUES = {"id": 7, "user_data": {"name": "Ann"}, "tags": ["a"], "parameters": {"k": 1},
                "masks": [[0, 3]], "reset": True, "peer_ids": [1], "message": "hi"}


def stub_calls():
    """(call name, {field: required}) of every call the stubs declare."""
    shapes = stub_typed_dicts()
    calls = []
    for name, fields in shapes.items():
        if name.endswith("Call"):
            [(call, (annotation, _))] = fields.items()
            payload = annotation.split(" | ")[0]
            calls.append((call, {f: required for f, (_, required) in shapes[payload].items()}))
    return calls


def test_the_stubs_calls_are_the_calls_send_rpc_takes():
    """Each call the stubs declare, with every field, is taken; without a
    field the stubs require it is refused, without an optional one taken;
    and the stubs name every call the reader knows."""
    generator = kavo_voice.KavoTokenGenerator.generate()
    token = generator.sign('{"uid": "u", "rid": "r", "aud": "sfu", "adr": "127.0.0.1:9"}')
    pool = kavo_voice.KavoConnectionPool()
    try:
        room = pool.join_room("gateway.invalid", token=token)
        calls = stub_calls()
        for call, fields in calls:
            room.send_rpc({call: {field: FIELD_VALUES[field] for field in fields}})
            for left_out, required in fields.items():
                payload = {f: FIELD_VALUES[f] for f in fields if f != left_out}
                if required:
                    with pytest.raises(kavo_voice.KavoError, match=f"missing field `{left_out}`"):
                        room.send_rpc({call: payload})
                else:
                    room.send_rpc({call: payload})
        with pytest.raises(kavo_voice.KavoError) as unknown:
            room.send_rpc({"Pingg": {"id": 1}})
        known = re.findall(r"`(\w+)`", str(unknown.value).split("expected", 1)[1])
        assert sorted(known) == sorted(call for call, _ in calls)
    finally:
        pool.shutdown()


@pytest.mark.parametrize("code, complaint", [
    ('room.send_rpc({"SendMessage": {"peer_id": [1], "message": "hi"}})', '"SendMessage"'),
    ('room.send_rpc({"Ping": {"id": "7"}})', '"Ping"'),
    ('room.send_rpc({"SetChannelMasks": {"reset": True}})', '"SetChannelMasks"'),
    ('room.send_rpc({"Pingg": {"id": 7}})', 'Argument 1 to "send_rpc"'),
    ('if "RoomStatusChanged" in event:\n'
     '    wrong: int = event["RoomStatusChanged"]["status"]', '"int"'),
    ('if "RoomStatusChanged" in event:\n'
     '    wrong = event["RoomStatusChanged"]["state"]', '"state"'),
])
def test_calls_and_events_are_checked_by_mypy(tmp_path, code, complaint):
    scratch = tmp_path / "scratch.py"
    head = textwrap.dedent("""\
        from kavo_voice import KavoConnectionPool

        async def use(pool: KavoConnectionPool) -> None:
            room = pool.join_room("gateway.invalid", token="t")
            event = await room.rpcs().__anext__()
        """)
    right = textwrap.indent(textwrap.dedent("""\
        room.send_rpc({"SendMessage": {"peer_ids": [1], "message": {"text": "hi"}}})
        room.send_rpc({"SendMessage": {"message": None}})
        room.send_rpc({"Ping": {"id": 7}})
        room.send_rpc({"Ping": [7]})
        room.send_rpc({"ChangeSelf": {"tags": ["a"], "parameters": None}})
        room.send_rpc({"SetChannelMasks": {"masks": [(0, 3), [7, 1]], "reset": False}})
        if "RoomStatusChanged" in event:
            status: str = event["RoomStatusChanged"]["status"]
        if "Joined" in event:
            own: int = event["Joined"]["own_peer_id"]
        """), "    ")
    scratch.write_text(head + right)
    done = mypy(str(scratch), cwd=tmp_path)
    assert done.returncode == 0, done.stdout
    scratch.write_text(head + textwrap.indent(code, "    ") + "\n")
    done = mypy(str(scratch), cwd=tmp_path)
    assert done.returncode == 1 and complaint in done.stdout, done.stdout
