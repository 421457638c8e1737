// A walk through random room histories as one receiver's cipher sees them,
// checking the key table's invariants (key_table.h) after every step. The
// units run it over a fixed set of seeds, the fuzz stage over the bytes
// libFuzzer gives it: the bytes are the walk's choices.
//
// The room: three members and a fourth, the forger, who knows the password
// too and seals user data and messages under the others' salts with any
// counter. Members change their user data, send messages and voice, and
// rejoin under a new id with a new key. The receiver joins (a Joined, then
// the listing of the members in any order, with events the room does not
// act on in between), reconnects, seals its own user data and messages, and
// sets its password (the room's, another, none). An honest server relays
// what members send under their own ids; a hostile one also sends further
// Joined events, lists and changes made-up ids with any frame it has seen,
// says peers left, and replays any message, datagram or own frame under any
// id.
//
// After every step:
// - K1: a message or datagram opens at most once under each id, on one
//   connection only, and under an id that took its key after the frame
//   first opened, never; the receiver's own frames open under no other id,
//   and those of a key it replaced under none.
// - K3: an id that holds a key keeps it through every event about another
//   id; an id shown alone never gets a key another id holds; a second id
//   gets a held key only in the connection's listing or a password change.
// - With an honest server and the room's password, every member is heard:
//   her current user data holds her key at the receiver, and her messages
//   and voice open (unless the forger's messages under her key have opened
//   at the receiver: what a member holding a copy can do, docs/internals.md).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "oru/src/crypto/binding.h"
#include "oru/src/crypto/datagram_cipher.h"
#include "oru/src/crypto/encryption.h"
#include "oru/src/crypto/room_binding.h"
#include "oru/src/crypto/testing/bare_room.h"
#include "varn/client_lib/src/worker/server_events.h"
#include "varn/common/src/msgpack/writer.h"

namespace oru::crypto::testing {

// The walk's choices: the given bytes, then bytes of a generator seeded
// with all of them, so a short input still makes a whole walk.
class WalkChoices {
 public:
  explicit WalkChoices(std::span<const uint8_t> bytes) : bytes_(bytes) {
    for (const uint8_t b : bytes) state_ = (state_ ^ b) * 0x100000001b3;  // FNV-1a
  }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : byte() % n; }
  uint32_t u32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return value;
  }

 private:
  uint8_t byte() {
    if (at_ < bytes_.size()) return bytes_[at_++];
    // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return static_cast<uint8_t>(z ^ (z >> 31));
  }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  uint64_t state_ = 0xcbf29ce484222325;
};

// Steps of one walk: enough for a few connections with forgeries,
// password changes and replays between them.
inline constexpr size_t kWalkSteps = 60;

class KeyTableWalk {
 public:
  using Bytes = std::vector<uint8_t>;

  // The first choice picks the server (odd: hostile).
  explicit KeyTableWalk(std::span<const uint8_t> choices) : choices_(choices) {
    hostile_ = choices_.below(2) == 1;
    auto made = make_crypto_binding(room_key(), 1, {});
    binding_ = std::make_shared<LockedBinding>(std::move(*made));
    filter_ = std::make_unique<CipherRoomFilter>(binding_);
    room_ = bare_room();
    sockets_ = bare_sockets(room_);
    for (uint32_t m = 0; m < kMembers; ++m) {
      members_[m].id = next_id_++;
      new_member_key(members_[m]);
    }
  }

  // Takes `steps` steps; the first broken rule, or none.
  std::optional<std::string> run(size_t steps) {
    connect();
    for (size_t s = 0; s < steps && !failure_; ++s) step();
    return failure_;
  }

 private:
  static constexpr uint32_t kMembers = 4;
  static constexpr uint32_t kForger = 3;

  struct Member {
    uint32_t id = 0;
    std::optional<OwnEncryptor> key;
    Bytes frame;          // the user data the server shows for her
    bool forged = false;  // `frame` is sealed under another's salt
  };
  struct Opened {
    uint64_t connection = 0;
    size_t first_tick = 0;
    std::set<uint32_t> ids;
  };
  enum class Password : uint8_t { kRoom, kOther, kNone };

  static const MasterKey& key_of_bytes(uint8_t seed) {
    static MasterKey keys[2];
    MasterKey& key = keys[seed];
    if (!key) {
      auto made = std::make_shared<SecretKey>();
      for (size_t i = 0; i < made->bytes().size(); ++i) made->bytes()[i] = uint8_t(i * 7 + seed);
      key = std::move(made);
    }
    return key;
  }
  static const MasterKey& room_key() { return key_of_bytes(0); }
  static const MasterKey& other_key() { return key_of_bytes(1); }

  // --- the members ---

  void new_member_key(Member& member) {
    member.key = std::move(*new_own_encryptor(*room_key()));
    member.frame = *seal_user_data(member.key, Bytes{'u'});
    member.forged = false;
  }
  std::span<const uint8_t> salt_of(const Member& member) const { return member.key->salt; }

  // --- events as the server sends them ---

  static Bytes event(std::string_view name, uint32_t peer_key_count,
                     const std::function<void(varn::msgpack::MsgpackWriter&)>& fields) {
    Bytes out;
    varn::msgpack::MsgpackWriter writer(out);
    writer.write_map_header(1);
    writer.write_str(name);
    writer.write_map_header(peer_key_count);
    fields(writer);
    return out;
  }
  static Bytes peer_event(std::string_view name, uint32_t peer, const Bytes& user_data) {
    return event(name, 2, [&](auto& w) {
      w.write_str("peer_id");
      w.write_uint(peer);
      w.write_str("user_data");
      w.write_bin(user_data);
    });
  }
  static Bytes joined(uint32_t own_id) {
    return event("Joined", 3, [&](auto& w) {
      w.write_str("own_peer_id");
      w.write_uint(own_id);
      w.write_str("room_id");
      w.write_str("r");
      w.write_str("customer");
      w.write_str("c");
    });
  }

  // Passes one event through the room as the worker and the event sink
  // would; whether the room delivered it.
  bool deliver(const Bytes& bytes) {
    auto message = varn::client::filter_server_event(*filter_, room_, sockets_, bytes);
    if (!message) return false;
    if (message->joined) cipher_joined(*binding_, message->joined->own_peer_id);
    if (message->left_peer_id) cipher_peer_left(*binding_, *message->left_peer_id);
    return true;
  }

  // What the model knows of the listing (independently of the room).
  void saw_first_joined_or_end(std::string_view name) {
    if (name == "Joined") {
      if (!joined_on_connection_) listing_ = true;
      joined_on_connection_ = true;
    } else if (name == "PeerChanged" || name == "PeerLeft" || name == "MessageReceived") {
      listing_ = false;
    }
  }

  void send_peer(std::string_view name, uint32_t peer, const Bytes& frame) {
    const bool in_listing = listing_ && name == "PeerJoined";
    note(std::string(name) + " " + std::to_string(peer) + (in_listing ? " listed" : "") + " salt " +
         std::to_string(frame.size() > 12 ? frame[11] : 0));
    saw_first_joined_or_end(name);
    checked_step(name == "PeerJoined" && !in_listing ? Judged::kAlone
                 : name == "PeerChanged"             ? Judged::kAlone
                                                     : Judged::kTogether,
                 {peer}, [&] { deliver(peer_event(name, peer, frame)); });
  }

  void send_unrelated() {
    if (choices_.below(2) == 0) {
      deliver(event("Pong", 1, [](auto& w) {
        w.write_str("id");
        w.write_uint(1);
      }));
    } else {
      deliver(event("NewReconnectToken", 1, [](auto& w) {
        w.write_str("token");
        w.write_str("t");
      }));
    }
  }

  // --- the receiver ---

  void connect() {
    note("connect");
    ++connection_;
    joined_on_connection_ = false;
    listing_ = false;
    own_id_ = next_id_++;
    // The hello goes out under a fresh own key.
    own_user_data();
    saw_first_joined_or_end("Joined");
    deliver(joined(own_id_));
    std::vector<uint32_t> order{0, 1, 2, 3};
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[choices_.below(i)]);
    shown_.clear();
    for (uint32_t m : order) {
      if (choices_.below(4) == 0) send_unrelated();
      // A hostile server lists made-up ids with frames it has seen too.
      if (hostile_ && choices_.below(2) == 0) show_any_frame("PeerJoined");
      send_peer("PeerJoined", members_[m].id, members_[m].frame);
      shown_.insert(members_[m].id);
      check_heard();
    }
  }

  void reconnect() {
    checked_step(Judged::kTogether, {}, [&] {
      // As the worker does: the connection ends, then the next attempt
      // begins (before its hello is sealed).
      filter_->connection_ended();
      filter_->connection_begins();
      sockets_->reset_connection();
      room_->set_own_peer_id(0);
      hold_start_.clear();
      held_.clear();
    });
    connect();
  }

  void own_user_data() {
    auto sealed = filter_->outgoing_user_data(Bytes{'o'});
    std::lock_guard lock(binding_->mutex);
    const auto& own = binding_->binding.own_encryptor;
    if (sealed && own) {
      own_frames_.push_back(OwnFrame{*sealed, Bytes(own->salt.begin(), own->salt.end())});
    }
  }

  void own_message() {
    auto sealed = filter_->outgoing_message(Bytes{'m'});
    std::lock_guard lock(binding_->mutex);
    const auto& own = binding_->binding.own_encryptor;
    if (sealed && own) {
      own_messages_.push_back(OwnFrame{*sealed, Bytes(own->salt.begin(), own->salt.end())});
    }
  }

  void set_password(Password password) {
    note("password " + std::to_string(static_cast<int>(password)));
    checked_step(Judged::kTogether, {}, [&] {
      const MasterKey key = password == Password::kRoom    ? room_key()
                            : password == Password::kOther ? other_key()
                                                           : MasterKey();
      std::lock_guard lock(binding_->mutex);
      (void)set_password_bound(binding_->binding, key);
      password_ = password;
    });
    own_user_data();  // the room sends it again
  }

  // --- the oracle ---

  struct OwnFrame {
    Bytes frame;
    Bytes salt;
  };

  std::map<uint32_t, Bytes> keyed_peers() {
    std::lock_guard lock(binding_->mutex);
    std::map<uint32_t, Bytes> keyed;
    for (const auto& [peer, state] : binding_->binding.decryptor.peers) {
      if (const auto* k = std::get_if<PeerKeyed>(&state)) keyed[peer] = k->last.salt;
    }
    return keyed;
  }
  Bytes current_own_salt() {
    std::lock_guard lock(binding_->mutex);
    const auto& own = binding_->binding.own_encryptor;
    return own ? Bytes(own->salt.begin(), own->salt.end()) : Bytes{};
  }

  void fail(std::string what) {
    if (failure_) return;
    failure_ = "step " + std::to_string(step_) + ": " + std::move(what) + "; after";
    const size_t from = trail_.size() > 30 ? trail_.size() - 30 : 0;
    for (size_t i = from; i < trail_.size(); ++i) *failure_ += " / " + trail_[i];
    *failure_ += "; peers";
    std::lock_guard lock(binding_->mutex);
    for (const auto& [peer, state] : binding_->binding.decryptor.peers) {
      constexpr const char* kStates[] = {"plain", "keyed", "mismatch"};
      *failure_ += " " + std::to_string(peer) + "=" + kStates[state.index()];
      if (const auto* mismatch = std::get_if<PeerMismatch>(&state);
          mismatch && mismatch->last.frame) {
        *failure_ += "(" + std::to_string(mismatch->last.salt[0]) + ")";
      }
    }
  }
  // What the walk did, to say how it came to a failure.
  void note(std::string what) { trail_.push_back(std::move(what)); }

  // Runs `act`, an event about `touched` ids (all ids when empty), and
  // checks K3 over what it changed.
  template <class Act>
  void checked_step(Judged judged, std::vector<uint32_t> touched, Act act) {
    const auto before = keyed_peers();
    act();
    const auto after = keyed_peers();
    for (const auto& [peer, salt] : after) {
      const auto was = before.find(peer);
      if (was != before.end() && was->second == salt) continue;
      hold_start_[peer] = ++tick_;
      // An id the server made plain or said left comes back to its own.
      const bool held_before = held_.contains({peer, salt});
      held_.insert({peer, salt});
      for (const auto& [other, other_salt] : before) {
        if (other == peer || other_salt != salt || !after.contains(other)) continue;
        if (judged == Judged::kAlone && !held_before) {
          fail("id " + std::to_string(peer) + " took a held key alone");
        }
      }
    }
    if (touched.empty()) return;
    for (const auto& [peer, salt] : before) {
      if (std::find(touched.begin(), touched.end(), peer) != touched.end()) continue;
      const auto now = after.find(peer);
      if (now == after.end() || now->second != salt) {
        fail("id " + std::to_string(peer) + " lost its key to an event about another");
      }
    }
  }

  // A message or datagram `frame` opened under `peer`.
  void opened(const Bytes& frame, uint32_t peer) {
    auto [entry, added] = opened_.try_emplace(frame);
    Opened& seen = entry->second;
    if (added) seen = Opened{connection_, ++tick_, {}};
    if (seen.connection != connection_) fail("a frame opened again on a later connection");
    if (!seen.ids.insert(peer).second) fail("a frame opened twice under one id");
    const auto start = hold_start_.find(peer);
    if (start != hold_start_.end() && start->second > seen.first_tick) {
      fail("a frame opened under an id that took its key after it first opened");
    }
  }

  bool room_password() const { return password_ == Password::kRoom; }

  // With an honest server and the room's password, every member holds her
  // key at the receiver.
  void check_heard() {
    if (hostile_ || !room_password()) return;
    const auto keyed = keyed_peers();
    for (const Member& member : members_) {
      if (member.forged || !listed(member)) continue;
      const auto found = keyed.find(member.id);
      if (found == keyed.end() || !std::ranges::equal(found->second, salt_of(member))) {
        fail("member " + std::to_string(member.id) + " is not heard");
      }
    }
  }
  bool listed(const Member& member) const { return shown_.contains(member.id); }

  // --- the steps ---

  void member_message(Member& member) {
    auto frame = *seal_message(member.key, Bytes{'m'});
    deliver_message(frame, member.id);
    if (!hostile_ && room_password() && !member.forged &&
        !forged_traffic_.contains(key_id(member)) && !last_open_) {
      fail("a member's message did not open");
    }
    messages_.push_back({frame, member.id});
  }

  void deliver_message(const Bytes& frame, uint32_t sender) {
    note("message from " + std::to_string(sender));
    saw_first_joined_or_end("MessageReceived");
    last_open_ = false;
    checked_step(Judged::kAlone, {sender}, [&] {
      Bytes out;
      varn::msgpack::MsgpackWriter w(out);
      w.write_map_header(1);
      w.write_str("MessageReceived");
      w.write_map_header(2);
      w.write_str("sender_peer_id");
      w.write_uint(sender);
      w.write_str("message");
      w.write_bin(frame);
      last_open_ = deliver(out);
    });
    if (last_open_) opened(frame, sender);
    for (const OwnFrame& own : own_messages_) {
      if (own.frame == frame && last_open_ &&
          (sender != own_id_ || own.salt != current_own_salt())) {
        fail("an own message opened as a peer's or under a replaced key");
      }
    }
  }

  void member_datagram(Member& member) {
    static const Bytes audio = {0x01, 0x05, 0x91, 0x94, 0x01, 0x10, 0x20, 0x30, 0x84,
                                0x01, 0xce, 0x00, 0x00, 0x00, 0x05, 0x02, 0xce, 0x00,
                                0x00, 0x07, 0x08, 0x04, 0xc4, 0x03, 0xaa, 0xbb, 0xcc};
    Bytes sealed{0x00};
    (void)seal_datagram(member.key, audio, sealed);
    const bool open = deliver_datagram(sealed, member.id);
    if (!hostile_ && room_password() && !member.forged &&
        !forged_traffic_.contains(key_id(member)) && !open) {
      fail("a member's datagram did not open");
    }
    datagrams_.push_back({sealed, member.id});
  }

  bool deliver_datagram(const Bytes& datagram, uint32_t sender) {
    const bool open = static_cast<bool>(open_room_datagram(*binding_, sender, datagram));
    if (open) opened(datagram, sender);
    return open;
  }

  static std::string key_id(const Member& member) {
    return std::string(member.key->salt.begin(), member.key->salt.end());
  }

  void forge() {
    Member& forger = members_[kForger];
    const Member& victim = members_[choices_.below(kForger)];
    const uint32_t pick = choices_.below(3);
    const uint32_t counter = pick == 0   ? std::numeric_limits<uint32_t>::max()
                             : pick == 1 ? 1 + choices_.below(8)
                                         : std::max<uint32_t>(1, choices_.u32());
    std::optional<OwnEncryptor> under = own_encryptor_with_salt(*room_key(), victim.key->salt);
    if (choices_.below(2) == 0) {
      under->counters[index_of(CryptoPurpose::kUserData)] = counter - 1;
      forger.frame = *seal_user_data(under, Bytes{'f'});
      forger.forged = true;
      send_peer("PeerChanged", forger.id, forger.frame);
      frames_.push_back(forger.frame);
    } else {
      under->counters[index_of(CryptoPurpose::kMessage)] = counter - 1;
      auto frame = *seal_message(under, Bytes{'f'});
      deliver_message(frame, forger.id);
      if (last_open_) forged_traffic_.insert(key_id(victim));
      messages_.push_back({frame, forger.id});
    }
  }

  void step() {
    ++step_;
    Member& member = members_[choices_.below(kMembers)];
    switch (choices_.below(hostile_ ? 15 : 10)) {
      case 0:
        member.frame = *seal_user_data(member.key, Bytes{'c'});
        member.forged = false;
        send_peer("PeerChanged", member.id, member.frame);
        frames_.push_back(member.frame);
        break;
      case 1:
        member_message(member);
        break;
      case 2:
        member_datagram(member);
        break;
      case 3: {  // the member rejoins: a new id, a new key
        const uint32_t old_id = member.id;
        saw_first_joined_or_end("PeerLeft");
        checked_step(Judged::kAlone, {old_id}, [&] {
          deliver(event("PeerLeft", 1, [&](auto& w) {
            w.write_str("peer_id");
            w.write_uint(old_id);
          }));
        });
        shown_.erase(old_id);
        member.id = next_id_++;
        new_member_key(member);
        send_peer("PeerJoined", member.id, member.frame);
        shown_.insert(member.id);
        frames_.push_back(member.frame);
        break;
      }
      case 4:
        forge();
        break;
      case 5:
        set_password(static_cast<Password>(choices_.below(3)));
        break;
      case 6:
        reconnect();
        // A server that forced the reconnect replays what it relayed before.
        if (hostile_ && !messages_.empty()) {
          const auto& [frame, sender] = messages_[choices_.below(messages_.size())];
          deliver_message(frame, sender);
        }
        break;
      case 7:
        own_message();
        break;
      case 8:
        own_user_data();
        break;
      case 9:
        send_unrelated();
        break;
      case 10: {  // a further Joined
        note("Joined again");
        saw_first_joined_or_end("Joined");
        const uint32_t kind = choices_.below(3);
        checked_step(Judged::kTogether, {}, [&] {
          if (kind == 0) deliver(joined(next_id_++));
          if (kind == 1) deliver(event("Joined", 0, [](auto&) {}));
          if (kind == 2) {
            deliver(event("Joined", 2, [](auto& w) {
              w.write_str("own_peer_id");
              w.write_uint(1);
              w.write_str("own_peer_id");
              w.write_uint(2);
            }));
          }
        });
        // What a listing after it would show.
        for (uint32_t n = choices_.below(3); n > 0; --n) show_any_frame("PeerJoined");
        break;
      }
      case 11:  // a made-up or lying id with a frame the server has seen
        show_any_frame(choices_.below(2) == 0 ? "PeerJoined" : "PeerChanged");
        break;
      case 12: {  // a replay under any id
        const uint32_t peer = any_id();
        if (choices_.below(2) == 0 && !messages_.empty()) {
          deliver_message(messages_[choices_.below(messages_.size())].first, peer);
        } else if (!own_messages_.empty() && choices_.below(2) == 0) {
          deliver_message(own_messages_[choices_.below(own_messages_.size())].frame, peer);
        } else if (!datagrams_.empty()) {
          deliver_datagram(datagrams_[choices_.below(datagrams_.size())].first, peer);
        }
        break;
      }
      case 14:
        away_and_back(member);
        break;
      case 13: {  // a peer said to leave
        const uint32_t peer = any_id();
        saw_first_joined_or_end("PeerLeft");
        checked_step(Judged::kAlone, {peer}, [&] {
          deliver(event("PeerLeft", 1, [&](auto& w) {
            w.write_str("peer_id");
            w.write_uint(peer);
          }));
        });
        break;
      }
    }
    check_heard();
  }

  // The server says `member` left, relays what she sends meanwhile under
  // another id that holds her key, then brings her back and relays it under
  // her own id as well.
  void away_and_back(Member& member) {
    const uint32_t id = member.id;
    saw_first_joined_or_end("PeerLeft");
    checked_step(Judged::kAlone, {id}, [&] {
      deliver(event("PeerLeft", 1, [&](auto& w) {
        w.write_str("peer_id");
        w.write_uint(id);
      }));
    });
    const Bytes frame = *seal_message(member.key, Bytes{'a'});
    messages_.push_back({frame, id});
    std::vector<uint32_t> copies;
    for (const auto& [peer, salt] : keyed_peers()) {
      if (peer != id && std::ranges::equal(salt, salt_of(member))) copies.push_back(peer);
    }
    if (!copies.empty()) deliver_message(frame, copies[choices_.below(copies.size())]);
    send_peer("PeerJoined", id, member.frame);
    deliver_message(frame, id);
  }

  // Shows a frame the server has seen under any id, as `name`.
  void show_any_frame(std::string_view name) {
    const uint32_t peer = any_id();
    const Bytes frame = any_user_data();
    const auto before = keyed_peers();
    send_peer(name, peer, frame);
    const auto after = keyed_peers();
    const auto was = before.find(peer);
    const auto now = after.find(peer);
    if (now == after.end() || (was != before.end() && was->second == now->second)) return;
    for (const OwnFrame& own : own_frames_) {
      if (own.frame == frame && (peer != own_id_ || own.salt != current_own_salt())) {
        fail("an own frame opened as a peer's or under a replaced key");
      }
    }
  }

  uint32_t any_id() {
    switch (choices_.below(3)) {
      case 0:
        return members_[choices_.below(kMembers)].id;
      case 1:
        return own_id_;
      default:
        return 1000 + choices_.below(8);
    }
  }
  Bytes any_user_data() {
    const size_t own = own_frames_.size();
    const size_t pick = choices_.below(frames_.size() + own + 1);
    if (pick < frames_.size()) return frames_[pick];
    if (pick - frames_.size() < own) return own_frames_[pick - frames_.size()].frame;
    return members_[choices_.below(kMembers)].frame;
  }

  WalkChoices choices_;
  bool hostile_ = false;
  std::shared_ptr<LockedBinding> binding_;
  std::unique_ptr<CipherRoomFilter> filter_;
  std::shared_ptr<varn::client::RoomShared> room_;
  std::shared_ptr<varn::client::SocketTable> sockets_;
  Member members_[kMembers];
  uint32_t next_id_ = 10;
  uint32_t own_id_ = 0;
  uint64_t connection_ = 0;
  bool joined_on_connection_ = false;
  bool listing_ = false;
  Password password_ = Password::kRoom;
  size_t step_ = 0;
  size_t tick_ = 0;  // orders what happens within a step too
  bool last_open_ = false;
  std::set<uint32_t> shown_;
  std::map<uint32_t, size_t> hold_start_;
  std::set<std::pair<uint32_t, Bytes>> held_;  // on this connection
  std::map<Bytes, Opened> opened_;
  std::set<std::string> forged_traffic_;
  std::vector<Bytes> frames_;
  std::vector<OwnFrame> own_frames_;
  std::vector<OwnFrame> own_messages_;
  std::vector<std::pair<Bytes, uint32_t>> messages_;
  std::vector<std::pair<Bytes, uint32_t>> datagrams_;
  std::optional<std::string> failure_;
  std::vector<std::string> trail_;
};

}  // namespace oru::crypto::testing
