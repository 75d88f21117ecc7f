// The system's event notification service (Windows): subscriptions that
// deliver logon, session, network and power events to sinks of the agent.
// The events arrive on the thread that runs the message loop, the thread
// that made the subscriptions.
#pragma once

#include <cstdint>
#include <string>

#include "zavro_agent/platform/facility.h"

namespace zavro_agent::platform {

struct EventSubscription {
  std::string event_class_id;     // the event class whose events are wanted
  std::string publisher_id;       // the publisher of those events
  std::string subscription_name;  // the name it is stored under
  std::string interface_id;       // the interface the sink implements
};

// A receiver of one event class. The binding calls the methods of the
// concrete sink (one class per interface) with the event's arguments.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual const char* interface_name() const = 0;
};

class SystemEventSource {
 public:
  virtual ~SystemEventSource() = default;
  // Prepares the calling thread to receive events; once before anything else on it.
  virtual void begin_thread() = 0;
  // Releases what begin_thread prepared; last on that thread.
  virtual void end_thread() = 0;
  // An id of the calling thread that post_quit accepts.
  virtual std::uint64_t current_thread_id() = 0;
  // Stores one subscription; from then on the sink receives its events on
  // this thread. Returns the stored subscription's id. Throws when refused.
  virtual std::string subscribe(const EventSubscription& subscription, EventSink& sink) = 0;
  // Removes a stored subscription. Throws when that fails.
  virtual void unsubscribe(const std::string& subscription_id) = 0;
  // Runs this thread's message loop (delivering events) until a quit is posted to it.
  virtual void pump_messages() = 0;
  // Ends the message loop of that thread (also one posted before the loop starts).
  virtual void post_quit(std::uint64_t thread_id) = 0;
};

Facility<SystemEventSource>& system_event_source();

}  // namespace zavro_agent::platform
