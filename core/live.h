// Fields of live records that the command thread changes while packet
// threads read them: a mode, an option, a port number, a rate.  Each is one
// naturally aligned word read and written whole, so a reader sees the old or
// the new value and never a torn one.  Both sides go through this pair;
// relaxed order is enough because no other data is published through these
// fields (new records and storage are published with release stores by the
// tables, core/table.h).
#pragma once

#include <atomic>
#include <type_traits>

// Packet path, any thread, no locks: the current value of a live field.
template <class T>
inline T liveLoad(const T &field) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

// Command thread: replaces the value of a live field in one store.
template <class T>
inline void liveStore(T &field, std::type_identity_t<T> value) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
