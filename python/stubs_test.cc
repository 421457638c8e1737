/*
 * Builds the stub text once and checks that each listed fragment appears in it. Each fragment pins
 * one rendering rule: a default, a hint, a setter, a static method, a class attribute or the None
 * workaround.
 */
#include "python/stubs.h"

#include <gtest/gtest.h>

#include <string>

namespace kavo::py {
namespace {

// The stub file as a whole is checked against the built module by the Python
// tests; these lines pin what the member tables must give it.
TEST(TypeStubs, DeclareMembersWithTheirAnnotationsDefaultsAndHints) {
  auto stubs = type_stubs();
  // When generation fails, the message names the member at fault.
  ASSERT_TRUE(stubs) << stubs.error();
  // Fragments are matched as substrings, not whole lines. Some stop early: generate ends before
  // its body, so either body form matches. The __anext__ lines end in " ...\n" because a slot stub
  // never carries a docstring.
  const std::string lines[] = {
      "class KavoError(Exception): ...\n",
      "    def create_socket(self, remote_peer_id: int, kind: KavoSocketType = ..., priority: int "
      "= 0, label: int = 0) -> KavoSocket:\n",
      "    def joined(self) -> typing.Awaitable[typing.Tuple[builtins.int, builtins.str, "
      "builtins.str]]:\n",
      "    def __aenter__(self) -> typing.Awaitable[KavoConnectionPool]: ...\n",
      "    def __anext__(self) -> typing.Awaitable[KavoDatagram]: ...\n",
      "    def __anext__(self) -> typing.Awaitable[KavoEvent]: ...\n",
      "    def send_rpc(self, rpc: KavoCall) -> None:\n",
      "    SendMessage: KavoSendMessage | list[typing.Any] | tuple[typing.Any, ...]\n",
      "    reset: typing.NotRequired[bool]\n",
      "    def __init__(self, attack_threshold: float = 0.9, release_threshold: float = 0.8) -> "
      "None: ...\n",
      "    def __init__(self, enabled: bool = True, attenuation_limit_db: float = 100.0) -> None: "
      "...\n",
      "    voice_activity: Voice activity sensitivity (default: enabled with 0.9/0.8 thresholds)\n",
      "    @voice_activity.setter\n    def voice_activity(self, value: KavoVadSensitivity | None) "
      "-> None: ...\n",
      "    @staticmethod\n    def generate() -> KavoTokenGenerator:",
      "    def pop(self) -> tuple[bytes, bool, bool] | None:\n",
      "    Reliable: typing.ClassVar[KavoSocketType]\n",
      "    # None: getattr(KavoNoiseSuppressionLevel, \"None\")",
  };
  // Order is not checked, and each missing fragment is reported on its own with its text.
  for (const std::string& line : lines) {
    EXPECT_NE(stubs->find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kavo::py
