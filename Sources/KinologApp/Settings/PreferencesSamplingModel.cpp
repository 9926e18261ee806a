#include "KinologApp/Settings/PreferencesSamplingModel.h"
