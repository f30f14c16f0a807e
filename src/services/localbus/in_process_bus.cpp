/*
 * Runs each subscription on a thread of its own that drains that subscription's queue, with all
 * shared state under mu_. publish_event appends one shared Payload to every matching queue,
 * run_subscription pops a delivery and calls dispatch outside the lock, and pending_ and
 * pending_bytes_ track what is still owed. close() empties the queues, requests every stop and
 * parks the subscriptions in retired_, whose threads are joined once they have ended or at
 * destruction.
 */
#include "services/localbus/in_process_bus.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/logging.hpp"

namespace mnemix {

namespace {

// Set by dispatch for the length of one callback and reset after it, so any other thread, or the
// same thread between deliveries, gets a token that is never requested.
thread_local std::stop_token current_stop;

std::shared_ptr<spdlog::logger> bus_logger() {
  static auto logger = module_logger("localbus");
  return logger;
}

}  // namespace

InProcessBus::InProcessBus(SettingsPtr settings) : settings(settings_or_default(std::move(settings))) {}

InProcessBus::~InProcessBus() {
  close();
  // Dropping the last reference to a Subscription destroys its jthread, which requests stop and
  // joins; close() has already requested every stop, so each join waits only for a callback still
  // running.
  std::list<std::shared_ptr<Subscription>> retired;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  // Joining happens here, outside the lock, since a finishing delivery takes the lock once more.
  retired.clear();
}

void InProcessBus::connect() {}

void InProcessBus::close() {
  std::list<std::shared_ptr<Subscription>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto& [subject, subs] : subscribers_) {
      for (auto& sub : subs) {
        sub->queue.clear();
        sub->thread.request_stop();
        retired_.push_back(sub);
      }
    }
    subscribers_.clear();
    // Zeroed because stopped threads skip their decrement in run_subscription; wait_idle then
    // reports idle at once, even while old callbacks still run.
    pending_ = 0;
    // Threads of earlier closes that have ended can be joined without waiting.
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->finished) {
        finished.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  idle_cv_.notify_all();
  finished.clear();
}

void InProcessBus::publish_event(const std::string& subject, const MnemixEventModel& event) {
  {
    std::lock_guard lock(mu_);
    auto it = subscribers_.find(subject);
    if (it == subscribers_.end() || it->second.empty()) return;
    // One Payload per publish: its constructor adds the event's weight to pending_bytes_ once, and
    // its destructor takes it off when the last delivery lets go of it.
    auto shared = std::make_shared<const Payload>(event, pending_bytes_);
    for (auto& sub : it->second) {
      sub->queue.push_back(Delivery{shared});
      ++pending_;
    }
  }
  work_cv_.notify_all();
}

void InProcessBus::start_pull_consumer(const std::string& subject, const std::string& durable,
                                       BusCallback callback) {
  if (!callback) throw std::invalid_argument("start_pull_consumer: callback must be callable");
  auto sub = std::make_shared<Subscription>();
  sub->callback = std::move(callback);
  std::lock_guard lock(mu_);
  // The raw pointer lasts as long as the thread: the jthread is Subscription's last member, so it
  // is joined before the queue and callback are destroyed. Starting it under mu_ makes its first
  // lock wait until the subscription is in subscribers_.
  Subscription* raw = sub.get();
  sub->thread = std::jthread([this, raw](std::stop_token stop) { run_subscription(stop, raw); });
  subscribers_[subject].push_back(std::move(sub));
}

size_t InProcessBus::pending_deliveries() const {
  std::lock_guard lock(mu_);
  return pending_;
}

size_t InProcessBus::pending_bytes() const {
  return *pending_bytes_;
}

size_t InProcessBus::event_bytes(const MnemixEventModel& event) {
  size_t metadata = event.metadata.is_null()
                        ? 0
                        : event.metadata.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  return sizeof(MnemixEventModel) + event.id.size() + event.source.size() + event.event_type.size() +
         event.content.size() + event.content_hash.size() + event.timestamp.size() + metadata;
}

bool InProcessBus::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return pending_ == 0; });
}

std::stop_token InProcessBus::current_delivery_stop_token() {
  return current_stop;
}

void InProcessBus::run_subscription(std::stop_token stop, Subscription* sub) {
  std::unique_lock lock(mu_);
  while (true) {
    // Returns on work or on a stop request; stop is checked first, so a stopped thread takes no
    // further delivery.
    work_cv_.wait(lock, stop, [sub] { return !sub->queue.empty(); });
    if (stop.stop_requested()) break;
    Delivery delivery = std::move(sub->queue.front());
    sub->queue.pop_front();
    sub->running = true;
    lock.unlock();
    dispatch(*sub, delivery.payload->event, stop);
    // Letting go of this delivery's Payload first allows the last holder to free the event and
    // lower pending_bytes_ before that count is handed to give_back_.
    delivery = {};
    give_back_.held(*pending_bytes_);
    lock.lock();
    sub->running = false;
    // After close() the subscription no longer counts towards pending deliveries.
    if (!stop.stop_requested()) {
      --pending_;
      idle_cv_.notify_all();
    }
  }
  // Written under mu_, where close() reads it to join ended threads without blocking.
  sub->finished = true;
}

void InProcessBus::dispatch(const Subscription& sub, const MnemixEventModel& event,
                            const std::stop_token& stop) {
  current_stop = stop;
  try {
    // The outer try catches whatever the logging itself throws, so nothing escapes onto the
    // delivery thread.
    try {
      sub.callback(event);
    } catch (const std::exception& e) {
      // A delivery stopped by close() ends quietly, whatever it threw on the way out.
      if (!stop.stop_requested())
        bus_logger()->error("In-process consumer failed for event {} (event id {}): {}", event.event_type,
                            event.id, e.what());
    } catch (...) {
      if (!stop.stop_requested())
        bus_logger()->error("In-process consumer failed for event {} (event id {}): unknown error",
                            event.event_type, event.id);
    }
  } catch (const std::exception& e) {
    bus_logger()->error("In-process bus task stopped unexpectedly: {}", e.what());
  } catch (...) {
    bus_logger()->error("In-process bus task stopped unexpectedly");
  }
  current_stop = {};
}

}  // namespace mnemix
