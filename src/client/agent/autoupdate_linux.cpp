namespace orv::agent {
extern const bool kRemoveStartedPackage;
const bool kRemoveStartedPackage = false;
}  // namespace orv::agent
