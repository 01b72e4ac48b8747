/*
 * Declares a Store that uses real_clock() when given no clock.
 */
#pragma once
class Clock;
Clock& real_clock();
class Store {
 public:
  explicit Store(Clock& clock = real_clock());
};
