#include "Domain/ServicePorts.hpp"
