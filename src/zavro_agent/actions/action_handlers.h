// The handler set of this build.
#pragma once

#include "zavro_agent/actions/action_processor.h"

namespace zavro_agent::actions::action_processor {

ActionHandlers built_in_action_handlers();

}  // namespace zavro_agent::actions::action_processor
