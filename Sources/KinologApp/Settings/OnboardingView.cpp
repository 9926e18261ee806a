#include "KinologApp/Settings/OnboardingView.h"
