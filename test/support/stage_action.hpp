// Runs a test's action at one named stage of the stored files' read and update paths
// (history/history_stage_hook.hpp) for the object's lifetime: to make a read fail there, or to
// look at the files and their locks at that moment.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "history/history_stage_hook.hpp"

namespace tarvic_test
{

class StageAction
{
public:
  StageAction(std::string stage, std::function<void()> action)
  {
    stage_ = std::move(stage);
    action_ = std::move(action);
    previous_ = tarvic_ns::history_stage_hook::install(&StageAction::hook);
  }
  ~StageAction()
  {
    tarvic_ns::history_stage_hook::install(previous_);
    action_ = nullptr;
  }
  StageAction(const StageAction &) = delete;
  StageAction & operator=(const StageAction &) = delete;

private:
  static void hook(const char * stage)
  {
    if (action_ && stage_ == stage) {
      action_();
    }
  }

  static inline std::string stage_;
  static inline std::function<void()> action_;
  tarvic_ns::history_stage_hook::Hook previous_ = nullptr;
};

}  // namespace tarvic_test
