// Module json.
