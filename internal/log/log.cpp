// Module log.
