/*
 * Looks up request items and builds handler answers; Item returns the first matching item, so a
 * missing name and an empty value both give empty text.
 */
#include "server_types.h"

#include <utility>

std::string TServerRequest::Item(const std::string& name) const {
  for (const auto& [key, value] : items) {
    if (key == name) return value;
  }
  return std::string();
}

TServerAnswer RefusalAnswer(std::string text) {
  TServerAnswer answer;
  answer.ok = false;
  answer.error_text = std::move(text);
  return answer;
}

// ok keeps its default of true, so only the payload needs setting.
TServerAnswer PayloadAnswer(std::string payload) {
  TServerAnswer answer;
  answer.payload = std::move(payload);
  return answer;
}
