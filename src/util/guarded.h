// A value that is only reached under its own mutex:
//   auto s = state.lock();  s->field = ...;   // unlocked when `s` ends
// Sections are short; never keep a Locked across a co_await, a socket
// write, a child process or a timer.
#pragma once
#include <mutex>
#include <utility>

namespace tovik {

template <class T>
class Locked {
public:
    Locked(std::mutex& m, T& v) : lock_(m), v_(&v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }

private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
};

template <class T>
class Guarded {
public:
    Guarded() = default;
    template <class... A>
    explicit Guarded(std::in_place_t, A&&... a) : v_(std::forward<A>(a)...) {}

    Locked<T> lock() { return Locked<T>(m_, v_); }

private:
    std::mutex m_;
    T v_;
};

}  // namespace tovik
