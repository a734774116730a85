#pragma once
// The span journal: a layer for the exporter slot that only writes each notification down, in
// a bounded buffer, on the thread that sends it, and a thread of its own that replays what was
// written, in the order written, into another layer (the deferred layer) over a registry that
// mirrors the spans, with each notification's time and sending thread as they were. Code that
// makes spans (a workflow run on the JavaScript thread) then pays for a copy of each
// notification and nothing else: whatever the deferred layer does with a span (reading its
// parent's record, making ids, mapping it to an export form, queueing it) happens on the replay
// thread, and the memory that it allocates is allocated and freed there, not on the span's
// thread.
//
// The replay thread replays once enough spans have closed since it last replayed (the deferred
// layer's batch), once much has been written, or when the journal ends; never for one
// notification. While batches keep coming it looks for the next one every millisecond, so that
// the senders need not wake it; when a few looks find none, it sleeps until a sender wakes it.
// Whoever consumes what the deferred layer puts out can also replay what has been written so far,
// on its own thread (the batch processor before each scheduled export, the Langfuse flush task at
// its tick), so that no span waits for its export longer than it would have without the journal.
//
// Bounded: the buffer is made of chunks that are kept for reuse, up to a limit in bytes. A full
// buffer never makes a span go out incomplete, and it costs only the spans whose notifications
// it could not keep, each counted (`lost`) when it closes. A span whose creation finds no room is
// refused, and so are the spans made under it. Any other notification that finds no room marks
// its span, which the replay gives up at that point (and the spans made under it from then on);
// a span that sent nothing while the buffer was full goes out whole. A close that finds no room
// is kept all the same: closes and marks wait in a list of their own until the replay takes
// them, at most one of each per open span, so the list is as bounded as the spans are.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "telemetry/layer.hpp"

namespace vornek::telemetry {

//! The notifications that a deferred layer may do without. New spans, records and closes always
//! reach it (the mirror registry needs them); events only when they belong to a span.
struct JournalPasses {
  bool enter_exit = true;
  bool events = true;
  bool follows_from = true;
  //! Sums each span's busy and idle time (SpanTimes) on the sending side, under the journal's
  //! lock, and hands the totals over with the span's close (Context::span_times()). For a layer
  //! that needs no more of the enters and exits than that, set with `enter_exit` false: a span
  //! that is entered at every resume of a task then costs the journal a few words per span, not
  //! a record per resume for the replay to read.
  bool span_times = false;
};

struct JournalSettings {
  JournalPasses passes;
  //! Spans closed since the last replay that wake the replay thread (0 counts as 1).
  std::size_t replay_after_closes = 512;
  //! Bytes written since the last replay that wake the replay thread.
  std::size_t replay_after_bytes = 1 << 20;
  //! The size of one chunk of the buffer; a notification larger than that gets a chunk of its own.
  //! Taken as at least 256 and at most byte_limit.
  std::size_t chunk_bytes = 64 * 1024;
  //! The buffer's bound: the bytes of all its chunks, in use or kept for reuse. Taken as at most
  //! 4 GiB less 8 bytes (the journal's records have 32-bit sizes).
  std::size_t byte_limit = 64 << 20;
  //! Told each span that a full buffer cost, with the span's callsite: on the thread that closed
  //! the span when its creation was refused, on the replay thread otherwise. Must not block.
  std::function<void(const Metadata&)> lost;
  //! Stamps from the processor's counter where it serves (stamp_clock.hpp), from the clocks'
  //! reads otherwise or when false.
  bool counter_clock = true;
  //! The replay thread's name (Linux keeps 15 bytes).
  std::string thread_name = "vornek.journal";
};

//! A journal in front of a layer.
struct DeferredLayer {
  //! The journal's own layer, for the exporter slot. Destroying it ends the journal without
  //! waiting: the replay thread replays what is left, then destroys the deferred layer and ends.
  //! Put into the slot in place of another journal's layer, it takes over that journal's mirror
  //! (Layer::take_over): it replays nothing until the other has replayed its last, so that the
  //! spans open across the change go out through this one's deferred layer, whole.
  std::unique_ptr<Layer> layer;
  //! Replays what has been written so far on the calling thread (after a replay in progress on
  //! another thread). Does nothing while the journal this one replaced has not replayed its
  //! last, nor after the journal's own last replay. It does not keep the journal alive, so that
  //! it may be held by what the deferred layer holds.
  std::function<void()> replay;
};

//! Starts a journal, and its replay thread, in front of `deferred`.
DeferredLayer defer_layer(std::unique_ptr<Layer> deferred, JournalSettings settings);

}  // namespace vornek::telemetry
