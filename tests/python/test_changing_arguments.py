"""A list or dict that changes while a call reads it: an item's __float__ or
__index__, or a garbage collection's callback, clears, grows or replaces the
container half way through the conversion. Every call that takes a sequence
or a dict converts what the container holds as the conversion reaches it (a
dict: its items when the call began), or raises an ordinary exception; none
crashes. Each case runs in a child process, so that a crash fails its case
instead of ending the test run."""

import subprocess
import sys

import pytest

CHILD = r'''
import gc
import sys

from kavo_voice import (KavoApmConfig, KavoAudioEncoderConfig, KavoCipher,
                        KavoConnectionPool, KavoEncoder)

call, how = sys.argv[1:]
COUNT = 200_000  # an item array large enough to be unmapped when freed
GATEWAY = "https://127.0.0.1:9"


def change(target, filler):
    if how == "clear":
        target.clear()
    elif how == "grow":  # moves a list's item array, rehashes a dict
        if isinstance(target, list):
            target.extend([filler] * (2 * COUNT))
        else:
            target.update({k: filler for k in range(COUNT, 3 * COUNT)})
    elif isinstance(target, list):  # replace: every item freed, the length kept
        target[:] = [filler] * len(target)
    else:
        for key in list(target):
            target[key] = filler


class Changes:
    """An item whose conversion changes the container it sits in."""

    def __init__(self, filler):
        self.target, self.filler = None, filler

    def __float__(self):
        change(self.target, self.filler)
        return 0.5

    def __index__(self):
        change(self.target, self.filler)
        return 1


def item_first(filler, rest):
    item = Changes(filler)
    item.target = [item] + [rest] * COUNT
    return item.target


def masks_with_changing_key():
    key = Changes(2**40 + 1)
    key.target = {key: 2**40 + COUNT}  # a value the dict alone holds
    key.target.update({peer: 2**40 + peer for peer in range(COUNT)})
    return key.target


def changed_by_collection(call_with, wrap=lambda value: value):
    """Calls call_with(wrap(value)) on a list of dicts that a garbage
    collection clears, grows or replaces while the list's first item, a large
    dict, converts: its (key, value) pairs are the allocations that start the
    collection."""
    value = [{str(k): k for k in range(5000)}] + [{"k": k} for k in range(COUNT)]
    argument = wrap(value)
    armed = [False]

    def on_collection(phase, info):
        if armed[0]:
            armed[0] = False
            gc.set_threshold(700)
            change(value, {"k": -1})

    gc.callbacks.append(on_collection)
    gc.collect()  # counts allocations from 0
    gc.set_threshold(2500)
    armed[0] = True
    call_with(argument)


pool = KavoConnectionPool()
room = pool.join_room(GATEWAY, token="t")
join = pool.join_room
encoder = KavoEncoder(KavoAudioEncoderConfig())
pipeline = encoder.pipeline
apm = pipeline.insert_apm(0, 48000, False, KavoApmConfig())
calls = {
    "push": lambda: encoder.push(item_first(0.25, 0.25)),
    "update_apm_playback":
        lambda: pipeline.update_apm_playback(apm, item_first(0.25, 0.25), 20),
    "KavoCipher": lambda: KavoCipher(item_first(7, 7)),
    "set_password": lambda: KavoCipher().set_password(item_first(7, 7)),
    "set_channel_masks": lambda: room.set_channel_masks(masks_with_changing_key()),
    "join_room channel_masks":
        lambda: join(GATEWAY, token="t", channel_masks=masks_with_changing_key()),
    "send_rpc": lambda: changed_by_collection(
        room.send_rpc, lambda value: {"ChangeSelf": [value, None, None]}),
    "join_room user_data":
        lambda: changed_by_collection(lambda value: join(GATEWAY, token="t", user_data=value)),
    "join_room parameters": lambda: changed_by_collection(
        lambda value: join(GATEWAY, token="t", parameters=value), lambda value: {"p": value}),
    "join_room authorization": lambda: changed_by_collection(
        lambda value: join(GATEWAY, None, None, None, None, None, None, value)),
}
try:
    calls[call]()
    print("converted")
except Exception as error:
    print(f"raised {type(error).__name__}: {error}")
room.close()
pool.shutdown()
'''

CALLS = ["push", "update_apm_playback", "KavoCipher", "set_password", "set_channel_masks",
         "join_room channel_masks", "send_rpc", "join_room user_data", "join_room parameters",
         "join_room authorization"]


@pytest.mark.parametrize("how", ["clear", "grow", "replace"])
@pytest.mark.parametrize("call", CALLS)
def test_a_container_changed_during_conversion_never_crashes(call, how):
    child = subprocess.run([sys.executable, "-c", CHILD, call, how], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout == "converted\n", child.stdout
