#include "varn/client_lib/src/socket/member_ledger.h"

#include <cassert>
#include <utility>

#include "varn/client_lib/src/socket/seeded_hash.h"

namespace varn::client {

MemberLedger::StreamPlace::StreamPlace(StreamPlace&& other) noexcept
    : ledger_(std::move(other.ledger_)), peer_id_(other.peer_id_) {}

MemberLedger::StreamPlace& MemberLedger::StreamPlace::operator=(StreamPlace&& other) noexcept {
  if (this != &other) {
    give_back();
    ledger_ = std::move(other.ledger_);
    peer_id_ = other.peer_id_;
  }
  return *this;
}

MemberLedger::StreamPlace::~StreamPlace() {
  give_back();
}

void MemberLedger::StreamPlace::give_back() {
  if (!ledger_) return;
  {
    std::lock_guard lock(ledger_->mutex_);
    auto entry = ledger_->members_.find(peer_id_);
    assert(entry != ledger_->members_.end() && entry->second.streams > 0);
    --entry->second.streams;
    --ledger_->streams_;
    ledger_->drop_if_empty_locked(entry);
  }
  ledger_.reset();
}

size_t PeerIdHash::operator()(uint32_t peer_id) const {
  return seeded_hash(peer_id, seed);
}

MemberLedger::MemberLedger(uint64_t seed) : members_(0, PeerIdHash{seed}) {}

bool MemberLedger::is_member(uint32_t peer_id) const {
  std::lock_guard lock(mutex_);
  auto entry = members_.find(peer_id);
  return entry != members_.end() && entry->second.member;
}

void MemberLedger::add_member(uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  members_[peer_id].member = true;
}

void MemberLedger::remove_member(uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  auto entry = members_.find(peer_id);
  if (entry == members_.end()) return;
  open_sockets_ -= entry->second.open_sockets;
  entry->second.open_sockets = 0;
  entry->second.member = false;
  drop_if_empty_locked(entry);
}

std::optional<std::string_view> MemberLedger::socket_refusal(uint32_t peer_id) const {
  std::lock_guard lock(mutex_);
  if (open_sockets_ >= kMaxInboundSockets) return "room has its inbound sockets open";
  if (at_socket_share_locked(peer_id)) return "peer has its share of inbound sockets open";
  return std::nullopt;
}

bool MemberLedger::at_socket_share_locked(uint32_t peer_id) const {
  auto entry = members_.find(peer_id);
  return entry != members_.end() && entry->second.open_sockets >= kInboundSocketsPerPeer;
}

bool MemberLedger::at_socket_share(uint32_t peer_id) const {
  std::lock_guard lock(mutex_);
  return at_socket_share_locked(peer_id);
}

bool MemberLedger::sockets_full() const {
  std::lock_guard lock(mutex_);
  return open_sockets_ >= kMaxInboundSockets;
}

void MemberLedger::open_socket(uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  ++members_[peer_id].open_sockets;
  ++open_sockets_;
}

void MemberLedger::close_socket(uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  auto entry = members_.find(peer_id);
  // A peer that left took its open sockets out already.
  if (entry == members_.end() || entry->second.open_sockets == 0) return;
  --entry->second.open_sockets;
  --open_sockets_;
  drop_if_empty_locked(entry);
}

bool MemberLedger::at_stream_share_locked(uint32_t peer_id) const {
  auto entry = members_.find(peer_id);
  return entry != members_.end() && entry->second.streams >= kSocketStreamsPerPeer;
}

bool MemberLedger::at_stream_share(uint32_t peer_id) const {
  std::lock_guard lock(mutex_);
  return at_stream_share_locked(peer_id);
}

bool MemberLedger::streams_crowded() const {
  std::lock_guard lock(mutex_);
  return streams_ >= kSocketStreamsPressure;
}

bool MemberLedger::under_pressure(uint32_t peer_id) const {
  std::lock_guard lock(mutex_);
  return at_stream_share_locked(peer_id) || streams_ >= kSocketStreamsPressure;
}

MemberLedger::StreamPlace MemberLedger::take_stream(uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  ++members_[peer_id].streams;
  ++streams_;
  return StreamPlace(shared_from_this(), peer_id);
}

void MemberLedger::drop_if_empty_locked(Members::iterator entry) {
  const Member& member = entry->second;
  if (!member.member && member.open_sockets == 0 && member.streams == 0) members_.erase(entry);
}

}  // namespace varn::client
