#include "KinologApp/Settings/OnboardingModel.h"
