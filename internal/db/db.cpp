// Module db.
