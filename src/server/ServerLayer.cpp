// Action server layer (its modules are added one by one).
