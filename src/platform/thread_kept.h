// One object of a kind per thread, made on first use and deleted when its
// thread ends: buffers and codec states kept from one call to the next on
// the same thread.
//
// On Windows the object is not a thread_local: with MinGW-w64 the
// destructor of a thread_local object runs at thread exit after the
// thread's TLS block has been freed, so it would end garbage (a fault, or a
// damaged heap). There the object lives on the heap behind a fiber-local
// slot, whose callback deletes it when the thread ends.
#pragma once

#ifdef _WIN32
// A fiber-local slot whose value is deleted with destroy when a thread ends.
class TThreadSlot {
 public:
  explicit TThreadSlot(void (*destroy)(void*));
  TThreadSlot(const TThreadSlot&) = delete;
  TThreadSlot& operator=(const TThreadSlot&) = delete;

  // This thread's object, or null.
  void* Get() const;
  // Makes object this thread's (once, while Get() is null).
  void Set(void* object) const;

 private:
  void (*destroy_)(void*);
  unsigned long index_;
};
#endif

template <typename T>
T& ThreadKept() {
#ifdef _WIN32
  static const TThreadSlot slot([](void* object) { delete static_cast<T*>(object); });
  void* object = slot.Get();
  if (!object) {
    object = new T();
    slot.Set(object);
  }
  return *static_cast<T*>(object);
#else
  thread_local T kept;
  return kept;
#endif
}
