/*
 * Keeps each thread's label in a thread_local string; a LabelScope swaps its label in and puts the
 * outer one back.
 */
#include "base/thread_label.h"

namespace base {

namespace {
thread_local std::string label;
}  // namespace

const std::string& thread_label() { return label; }

LabelScope::LabelScope(std::string inner) : outer_(std::exchange(label, std::move(inner))) {}

LabelScope::~LabelScope() { label = std::move(outer_); }

}  // namespace base
