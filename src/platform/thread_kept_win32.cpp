#include <windows.h>

#include "platform/thread_kept.h"

namespace {

// What a slot holds: the object and how to delete it.
struct THeld {
  void* object;
  void (*destroy)(void*);
};

void WINAPI DestroyHeld(void* value) {
  auto* held = static_cast<THeld*>(value);
  if (!held) return;
  held->destroy(held->object);
  delete held;
}

}  // namespace

static_assert(sizeof(unsigned long) == sizeof(DWORD));

TThreadSlot::TThreadSlot(void (*destroy)(void*))
    : destroy_(destroy), index_(FlsAlloc(&DestroyHeld)) {}

void* TThreadSlot::Get() const {
  if (index_ == FLS_OUT_OF_INDEXES) return nullptr;
  auto* held = static_cast<THeld*>(FlsGetValue(index_));
  return held ? held->object : nullptr;
}

void TThreadSlot::Set(void* object) const {
  // Without a slot (the process used them all up) the object stays for the
  // thread's life and is not deleted after it.
  if (index_ == FLS_OUT_OF_INDEXES) return;
  FlsSetValue(index_, new THeld{object, destroy_});
}
