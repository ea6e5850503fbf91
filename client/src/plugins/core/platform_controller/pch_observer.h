// A component's values reach the residency streams that use it as a reference through these
// two interfaces: the component is the subject, each stream an observer.
#pragma once
#include <cstdint>
#include <string>

class Observer {
  public:
    virtual ~Observer() = default;
    // `count`: the component's field as its counter counts (before any scale).
    virtual void update(const std::string& componentName, uint64_t count) = 0;
    // The component's word of this sample was not read (it read all ones).
    virtual void unread(const std::string& componentName) = 0;
};

class Subject {
  public:
    virtual ~Subject() = default;
    // An observer attached twice is updated twice.
    virtual void attach(Observer* observer) = 0;
    // Every observer, in attach order, gets the subject's name and count.
    virtual void notify() = 0;
};
