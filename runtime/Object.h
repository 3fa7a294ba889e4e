#pragma once

// The root of the data an application attaches to threads and tasks, freed through a base
// pointer by whoever holds it.

namespace quenstral {

// Root of objects that are held through a base pointer and freed by their holder, such as data
// an application attaches to a thread or a task.
class TObject {
 public:
  TObject() = default;
  virtual ~TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
};

}  // namespace quenstral
