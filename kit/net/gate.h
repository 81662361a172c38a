#pragma once
// The process-wide gate in front of every address the probe connects to: at most PER_ADDRESS
// hosts are probed at once on one address (its literal and port), so a balancer or a shared host
// behind hundreds of names is not hit by a pass's whole crowd of connections at once. A host
// with several addresses enters all of them or none, so no one waits while holding a turn.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kit::net {

// Hosts probed at once on one address. Each probe keeps one connection open to an address at a
// time, so this is also the most connections it gets from us.
inline constexpr std::size_t PER_ADDRESS = 8;

// The key of an address in the gate: "127.0.0.1:443", "[::1]:443".
std::string gate_key(const std::string& literal, int port);

class AddressGate {
  public:
    explicit AddressGate(std::size_t per_key = PER_ADDRESS) : per_key_(per_key) {}
    AddressGate(const AddressGate&) = delete;
    AddressGate& operator=(const AddressGate&) = delete;

    // A turn on some addresses, given back when it goes.
    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

      private:
        friend class AddressGate;
        Turn(AddressGate* gate, std::vector<std::string> keys)
            : gate_(gate), keys_(std::move(keys)) {}
        AddressGate* gate_ = nullptr;
        std::vector<std::string> keys_;
    };

    // A turn on every one of `keys` when each has room now; none otherwise.
    std::optional<Turn> try_enter(const std::vector<std::string>& keys);
    // A turn on every one of `keys`, waiting for it until `until` or a stop; none then.
    std::optional<Turn> enter(const std::vector<std::string>& keys,
                              std::chrono::steady_clock::time_point until,
                              const std::stop_token& stop);
    // Whether every one of `keys` has room now (it may be gone a moment later).
    bool has_room(const std::vector<std::string>& keys) const;

    // A count that rises whenever a turn is given back, and a wait (at most `most`) for it to
    // pass `seen`: for a caller that wants to try again once something may have room.
    std::uint64_t changes() const;
    void wait_change(std::uint64_t seen, std::chrono::milliseconds most) const;

  private:
    bool room(const std::vector<std::string>& keys) const;  // with `mutex_` held
    void take(const std::vector<std::string>& keys);
    void leave(const std::vector<std::string>& keys);

    const std::size_t per_key_;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any left_;
    std::map<std::string, std::size_t> in_;  // only keys with someone in them
    std::uint64_t changes_ = 0;
};

// The gate every probe of this process goes through.
AddressGate& address_gate();

// Thrown by the probe instead of waiting at a full gate, on a thread that asked for it
// (DeferWhenBusy): the host has not been touched, and is best run again once `keys` have room.
// Not a std::exception, so that no handler of failures takes it for one.
struct AddressBusy {
    std::vector<std::string> keys;
};

// While one lives, the probe on this thread throws AddressBusy rather than wait for its turn:
// for a pool of workers that would rather run another host meanwhile.
class DeferWhenBusy {
  public:
    DeferWhenBusy();
    ~DeferWhenBusy();
    DeferWhenBusy(const DeferWhenBusy&) = delete;
    DeferWhenBusy& operator=(const DeferWhenBusy&) = delete;

  private:
    bool was_;
};

// Whether a DeferWhenBusy lives on this thread.
bool defers_when_busy();

}  // namespace kit::net
