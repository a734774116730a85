/*
 * Declares names without defining them, so that a header can use them in pointers, references and
 * signatures without including their definitions.
 */
#pragma once
// Forward declarations of the runtime's public types.

#include <expected>

#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {

class Runtime;
struct RuntimeOptions;
class Error;

// Naming the alias is fine while Error is incomplete; instantiating it needs Error's full
// definition.
template <class T>
using JoinResult = std::expected<T, Error>;
template <class T>
class JoinHandle;
class AbortHandle;
template <class T>
class TaskSet;

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

class Mutex;
class MutexGuard;
class Semaphore;
class SemaphorePermit;
class RwLock;
class RwLockGuard;

}  // namespace vornek::runtime
