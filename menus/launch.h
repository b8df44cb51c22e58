// Whether a menu line has opened a form: the menu stops working through a
// line once one has, since the form owns the channel from then on.
#pragma once

namespace zapmod {

void forget_form_launch();  // at the start of each menu line
bool form_launched();       // a launch ran since forget_form_launch

}  // namespace zapmod
