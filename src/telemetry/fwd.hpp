/*
 * Lets a header name these types through pointers and references without including their
 * definitions; an enum's underlying type here must match its definition, as std::uint8_t does for
 * Interest in callsite.hpp.
 */
#pragma once
// Forward declarations of the telemetry area's public types.

#include <cstdint>

namespace vornek::telemetry {

enum class Level : std::uint8_t;
enum class MaxLevel : std::uint8_t;
enum class Interest : std::uint8_t;
enum class CallsiteKind : std::uint8_t;

struct Metadata;
class Callsite;
class FieldValue;
struct Field;
class Parent;
class Span;
class Entered;
using SpanId = std::uint64_t;

class Layer;
class Context;
class SpanRef;
struct NewSpan;
struct Event;
class Extensions;
class Registry;
class ExporterSlot;
class LogFilter;
class ConsoleFormatter;
class Subscriber;
struct SubscriberOptions;
class TelemetryError;

}  // namespace vornek::telemetry
