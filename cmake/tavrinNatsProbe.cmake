# Run with cmake -P by tavrinNatsClient.cmake: fails if the NATS C client's
# package file (-DCONFIG=...) cannot be loaded.
include("${CONFIG}")
