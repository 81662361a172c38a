#include "kit/net/gate.h"

#include <algorithm>
#include <utility>

namespace kit::net {

std::string gate_key(const std::string& literal, int port) {
    const bool v6 = literal.find(':') != std::string::npos;
    return (v6 ? "[" + literal + "]" : literal) + ":" + std::to_string(port);
}

AddressGate::Turn::Turn(Turn&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), keys_(std::move(other.keys_)) {}

AddressGate::Turn& AddressGate::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        if (gate_ != nullptr) {
            gate_->leave(keys_);
        }
        gate_ = std::exchange(other.gate_, nullptr);
        keys_ = std::move(other.keys_);
    }
    return *this;
}

AddressGate::Turn::~Turn() {
    if (gate_ != nullptr) {
        gate_->leave(keys_);
    }
}

bool AddressGate::room(const std::vector<std::string>& keys) const {
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
        const auto it = in_.find(key);
        return it == in_.end() || it->second < per_key_;
    });
}

void AddressGate::take(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        ++in_[key];
    }
}

void AddressGate::leave(const std::vector<std::string>& keys) {
    {
        const std::lock_guard lock(mutex_);
        for (const auto& key : keys) {
            if (const auto it = in_.find(key); it != in_.end() && --it->second == 0) {
                in_.erase(it);  // a pass over a thousand names keeps no thousand entries
            }
        }
        ++changes_;
    }
    left_.notify_all();
}

std::optional<AddressGate::Turn> AddressGate::try_enter(const std::vector<std::string>& keys) {
    const std::lock_guard lock(mutex_);
    if (!room(keys)) {
        return std::nullopt;
    }
    take(keys);
    return Turn(this, keys);
}

std::optional<AddressGate::Turn> AddressGate::enter(const std::vector<std::string>& keys,
                                                    std::chrono::steady_clock::time_point until,
                                                    const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!left_.wait_until(lock, stop, until, [&] { return room(keys); })) {
        return std::nullopt;
    }
    take(keys);
    return Turn(this, keys);
}

bool AddressGate::has_room(const std::vector<std::string>& keys) const {
    const std::lock_guard lock(mutex_);
    return room(keys);
}

std::uint64_t AddressGate::changes() const {
    const std::lock_guard lock(mutex_);
    return changes_;
}

void AddressGate::wait_change(std::uint64_t seen, std::chrono::milliseconds most) const {
    std::unique_lock lock(mutex_);
    left_.wait_for(lock, most, [&] { return changes_ != seen; });
}

AddressGate& address_gate() {
    static AddressGate gate;
    return gate;
}

namespace {
thread_local bool defer_here = false;
}  // namespace

DeferWhenBusy::DeferWhenBusy() : was_(std::exchange(defer_here, true)) {}

DeferWhenBusy::~DeferWhenBusy() {
    defer_here = was_;
}

bool defers_when_busy() {
    return defer_here;
}

}  // namespace kit::net
