// The lock kinds behind the factories, with the settings that choose them. Tests and tools make
// a kind directly; everything else calls NewMutex, NewRWMutex and NewWaitGroup.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logger/logger.h"
#include "sync/sync.h"

namespace qm::sync {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Options {
  bool debug = false;         // logging locks
  bool use_deadlock = false;  // deadlock-detecting mutexes
  std::chrono::nanoseconds threshold = std::chrono::milliseconds(100);
  // Lock time-out of the deadlock-detecting mutexes; zero or less: lock-order test only.
  std::chrono::nanoseconds deadlock_timeout = std::chrono::seconds(30);
  // Where the logging locks report (the "sync" facility) and the clock they measure with.
  std::optional<logger::Logger> log;
  std::function<SteadyTime()> now;
};

// The settings from VUVOZAR, QMDEADLOCK and QMLOCKTHRESHOLD (log and now left unset).
Options OptionsFromEnv();

// The settings chosen once for the process, with the "sync" facility and the steady clock.
const Options& ProcessOptions();

std::unique_ptr<Mutex> NewMutex(const Options& o);
std::unique_ptr<RWMutex> NewRWMutex(const Options& o);
std::unique_ptr<WaitGroup> NewWaitGroup(const Options& o);
std::unique_ptr<RWMutex> NewWriterPreferringRWMutex(std::string name, const Options& o);

// The calling thread's identity number (its kernel thread id), -1 when unknown.
int64_t CurrentTaskID();

// "<directory>/<file>:<line>" of a source location.
std::string ShortLocation(const Location& loc);

// The kinds, exposed so tests can tell them apart.
class PlainMutex;
class PlainRWMutex;
class WriterPreferringRWMutex;
class PlainWaitGroup;
class LoggedMutex;
class LoggedRWMutex;
class LoggedWaitGroup;
class DeadlockMutex;
class DeadlockRWMutex;

enum class Kind { kPlain, kLogged, kDeadlock };
Kind KindOf(const Mutex& m);
Kind KindOf(const RWMutex& m);
Kind KindOf(const WaitGroup& wg);

}  // namespace qm::sync
