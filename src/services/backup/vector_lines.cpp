/*
 * Implements the ordered, pipelined writer of vector lines. add() cuts each batch into slices of
 * SLICE_VECTORS, submits their formatting to the pool and queues the futures in order. The writer
 * thread takes the oldest future, waits for it and writes its text to the file; when no thread
 * could start, the caller in add does this instead. mutex_ guards queue_, stopping_ and failure_.
 * room_ wakes add when the queue shrinks, and ready_ wakes the writer. The first failure is kept
 * and rethrown from add or finish.
 */
#include "services/backup/vector_lines.hpp"

#include <algorithm>
#include <system_error>

#include "common/json_text.hpp"

namespace mnemix::backup {

VectorLines::VectorLines(TempFile& file, WorkPool& pool)
    : file_(file), pool_(pool), window_(2 * std::max<size_t>(pool.threads(), 1)) {
  // A thread that cannot be created leaves writer_ unjoinable; add and finish check for this and
  // write on the caller's thread.
  try {
    writer_ = std::thread([this] { write_in_order(); });
  } catch (const std::system_error&) {
  }
}

VectorLines::~VectorLines() {
  stop();
}

void VectorLines::add(const Ids& ids, const Found& found) {
  for (size_t begin = 0; begin < ids->size(); begin += SLICE_VECTORS) {
    std::unique_ptr<Slice> slice = spares_.take();
    slice->ids = ids;
    slice->found = found;
    slice->begin = begin;
    slice->end = std::min(ids->size(), begin + SLICE_VECTORS);
    // The task owns the slice and returns it through the future. The shared Ids and Found keep the
    // batch alive until the slice is written.
    auto formatted = pool_.submit([s = slice.release()] {
      std::unique_ptr<Slice> owned(s);
      owned->format();
      return owned;
    });
    std::unique_lock lock(mutex_);
    if (writer_.joinable())
      room_.wait(lock, [this] { return queue_.size() < window_ || failure_; });
    else
      while (queue_.size() >= window_ && !failure_) write_front(lock);
    if (failure_) std::rethrow_exception(failure_);
    queue_.push_back(std::move(formatted));
    ready_.notify_one();
  }
}

void VectorLines::finish() {
  stop();
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) write_front(lock);
  if (failure_) std::rethrow_exception(failure_);
}

void VectorLines::Slice::format() {
  text.clear();
  for (size_t i = begin; i < end; ++i) {
    const auto& vector = (*found)[i];
    // A memory whose vector was not found gets no line.
    if (!vector) continue;
    // dump_json's text of {"memory_id", "vector"}, without building the value.
    text += "{\"memory_id\": " + dump_json(Json((*ids)[i])) + ", \"vector\": [";
    for (size_t k = 0; k < vector->size(); ++k) {
      if (k) text += ", ";
      append_json_float(text, (*vector)[k]);
    }
    text += "]}\n";
  }
}

void VectorLines::write_front(std::unique_lock<std::mutex>& lock) {
  auto formatted = std::move(queue_.front());
  queue_.pop_front();
  // The queue slot frees as soon as the future is taken, before its formatting is waited for.
  room_.notify_one();
  lock.unlock();
  try {
    std::unique_ptr<Slice> slice = formatted.get();
    file_.write(slice->text);
    slice->ids.reset();
    slice->found.reset();
    spares_.give(std::move(slice));
  } catch (...) {
    lock.lock();
    // Only the first failure is kept. notify_all wakes any add waiting for room, so it rethrows
    // instead of waiting.
    if (!failure_) failure_ = std::current_exception();
    room_.notify_all();
    return;
  }
  lock.lock();
}

void VectorLines::write_in_order() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The writer returns only once stopping_ is set and the queue is empty, so every queued slice
    // is written or waited for first.
    if (queue_.empty()) return;
    if (failure_) {
      // After a failure the rest is only waited for, not written.
      auto formatted = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      formatted.wait();
      lock.lock();
      continue;
    }
    write_front(lock);
  }
}

void VectorLines::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (writer_.joinable()) writer_.join();
}

}  // namespace mnemix::backup
